// The status and notice documents: an absent service is a state of the answer.

#include "admin/settings/settings_status_routes.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service/shared/available_update.hpp"
#include "server/admin/settings/settings_route_fixture.hpp"

namespace kestrum {
namespace {

// Sends GET requests for the backup status, TLS certificate, language template and update notice
// through one router and compares the answers. The tests work on the fixture's shared services_
// and control_: they swap or attach a service between two requests, so the same route is seen
// before and after, and the order of the statements counts. The struct below is a backup service
// with fixed figures for the ready answer.
struct ReportingBackupService final : BackupStorageService {
  void open_registry(const VwbBackupSettings&) override {}
  bool is_enabled() const override { return true; }
  VwbBackupStatus status() const override {
    VwbBackupStatus answer;
    answer.state = VwbBackupState::Ready;
    answer.server_storage_reserved_bytes = 4096;
    answer.server_storage_used_bytes = 0;
    return answer;
  }
};

class SettingsStatusRoutesTest : public testing::SettingsRouteFixture {
protected:
  AdminRouter router_ = settings_status_router();
};

TEST_F(SettingsStatusRoutesTest, AbsentServicesAreStatesOfTheAnswer) {
  // An empty record is still a record, so the notice route answers with available as null. With no
  // record at all the same route answers 500, as the last test checks.
  services_.available_update = std::make_shared<const AvailableUpdate>();
  EXPECT_EQ(get(router_, "/api/v1/admin/settings/vwb-backup/status").body,
            R"({"state":"unavailable"})");
  EXPECT_EQ(get(router_, "/api/v1/admin/settings/open-nap-tls/certificate").body,
            R"({"state":"not_ready","certificate":null})");
  EXPECT_EQ(get(router_, "/api/v1/admin/update-notice").body,
            R"({"currentVersion":"1.3.20","available":null})");

  // Attached after the first backup request, which had to see no service. The used figure of 0
  // must appear in the answer as a number, not be left out.
  control_->attach_backup_storage(std::make_shared<ReportingBackupService>());
  EXPECT_EQ(get(router_, "/api/v1/admin/settings/vwb-backup/status").body,
            R"({"state":"ready","serverStorageReservedBytes":4096,"serverStorageUsedBytes":0})");
  // Kept non-const here because publishing writes into it; it then replaces the empty record.
  auto update = std::make_shared<AvailableUpdate>();
  publish_available_update(*update, AvailableRelease{"1.4.0", "2027-01-02", "https://example.com/k",
                                                     "ab", "notes"});
  services_.available_update = update;
  EXPECT_EQ(get(router_, "/api/v1/admin/update-notice").body,
            R"({"currentVersion":"1.3.20","available":{"version":"1.4.0","released":"2027-01-02",)"
            R"("url":"https://example.com/k","sha256":"ab","notes":"notes"}})");
}

TEST_F(SettingsStatusRoutesTest, TheLanguageTemplateNamesItsFileAndCountsItsKeys) {
  const AdminResponse answer = get(router_, "/api/v1/admin/settings/protocol-language/template");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_TRUE(answer.body.starts_with(
      R"({"suggestedFileName":"template.lng","directory":"languages","template":")"))
      << answer.body.substr(0, 200);
  EXPECT_NE(answer.body.find(".lng"), std::string::npos);
  EXPECT_NE(answer.body.find("{name}"), std::string::npos); // the slot form to keep
}

TEST_F(SettingsStatusRoutesTest, EachAsksForTheAdministratorAndItsService) {
  for (const std::string path :
       {"/api/v1/admin/settings/vwb-backup/status", "/api/v1/admin/settings/open-nap-tls/certificate",
        "/api/v1/admin/settings/protocol-language/template", "/api/v1/admin/update-notice"}) {
    // This test sets no update record, yet the notice path answers 401 here and 500 below, so the
    // administrator is checked before the service.
    testing::SettingsCall anonymous{"GET", path};
    anonymous.admin = std::nullopt;
    const AdminResponse refused = call(router_, std::move(anonymous));
    EXPECT_EQ(refused.status, 401u) << path;
    EXPECT_EQ(refused.body, "") << path;
  }
  EXPECT_EQ(get(router_, "/api/v1/admin/update-notice").status, 500u); // no update record
  // A missing settings control is an error, unlike a missing backup service, which is a state in a
  // normal answer.
  services_.settings_control = nullptr;
  EXPECT_EQ(get(router_, "/api/v1/admin/settings/vwb-backup/status").status, 500u);
}

} // namespace
} // namespace kestrum
