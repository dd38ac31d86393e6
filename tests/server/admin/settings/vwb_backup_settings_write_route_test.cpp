// The backup settings write over a migrated store and a recording backup service: the
// refusals that reserve nothing, the revision checks that come before the reservation,
// a refused reservation with its three keys, and the stored document.

#include "admin/settings/vwb_backup_settings_write_route.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/admin/settings/settings_route_fixture.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kVwbBackupSettingsPath = "/api/v1/admin/settings/vwb-backup";

// Answers reservations as told and keeps what it was asked.
class RecordingBackup final : public BackupStorageService {
public:
  void open_registry(const VwbBackupSettings&) override {}
  [[nodiscard]] bool is_enabled() const override { return true; }
  [[nodiscard]] std::expected<void, VwbStorageRefusal>
  reserve_server_storage(const VwbBackupSettings& requested) override {
    asked.push_back(requested);
    if (refusal) {
      return std::unexpected(*refusal);
    }
    return {};
  }
  std::vector<VwbBackupSettings> asked;
  std::optional<VwbStorageRefusal> refusal;
};

const std::string kBody =
    R"({"enabled":true,"snapshotDirectory":"/var/backups","snapshotIntervalHours":6,)"
    R"("snapshotGenerations":4,"serverStorageEnabled":true,"serverStorageBytes":5000,)"
    R"("serverStorageDirectory":"/srv/kestrum"})";

// The document with the value of `key` replaced by the JSON text `value`.
std::string body(std::string_view key = {}, std::string_view value = {}) {
  std::string text = kBody;
  if (key.empty()) {
    return text;
  }
  const std::string name = "\"" + std::string(key) + "\":";
  const std::size_t from = text.find(name) + name.size();
  const std::size_t to = text.find_first_of(",}", text[from] == '"' ? text.find('"', from + 1) : from);
  return text.replace(from, to - from, value);
}

class VwbBackupSettingsWriteTest : public testing::SettingsRouteFixture {
protected:
  VwbBackupSettingsWriteTest() { control_->attach_backup_storage(backup_); }

  AdminResponse put(std::string text, std::optional<std::string> if_match) {
    return call(router_, testing::SettingsCall{"PUT", std::string(kVwbBackupSettingsPath), std::move(text), std::move(if_match)});
  }
  AdminResponse put(std::string text) { return put(std::move(text), std::to_string(stored_revision())); }
  VwbBackupSettings stored() {
    return load_open_nap_settings(db_.database()).value().runtime.side.vwb_backup;
  }

  std::shared_ptr<RecordingBackup> backup_ = std::make_shared<RecordingBackup>();
  AdminRouter router_ = vwb_backup_settings_write_route(SettingsRouteState{&pool_});
};

TEST_F(VwbBackupSettingsWriteTest, InvalidDocumentsAndRevisionRefusalsReserveNothing) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> if_match; // "stored": the stored revision
    unsigned status;
    std::string answer;
  };
  const std::string invalid = R"({"error":"invalid_vwb_backup_settings"})";
  const Case cases[] = {
      {"interval 0", body("snapshotIntervalHours", "0"), "stored", 422, invalid},
      {"generations 0", body("snapshotGenerations", "0"), "stored", 422, invalid},
      {"a padded directory", body("snapshotDirectory", R"(" /var/backups")"), "stored", 422, invalid},
      {"a relative directory", body("serverStorageDirectory", R"("srv/kestrum")"), "stored", 422, invalid},
      {"a trailing blank", body("serverStorageDirectory", R"("/srv/kestrum ")"), "stored", 422, invalid},
      {"no If-Match", body(), std::nullopt, 428, R"({"error":"if_match_required"})"},
      {"an old revision", body(), "0", 412, R"({"error":"revision_conflict"})"},
  };
  const VwbBackupSettings before = stored();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> if_match =
        c.if_match == "stored" ? std::optional(std::to_string(stored_revision())) : c.if_match;
    const AdminResponse answer = put(c.text, if_match);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  EXPECT_TRUE(backup_->asked.empty());
  EXPECT_EQ(stored(), before);
}

TEST_F(VwbBackupSettingsWriteTest, ARefusedReservationAnswersItsThreeKeysAndStoresNothing) {
  const VwbBackupSettings before = stored();
  const std::uint64_t revision = stored_revision();
  struct Case {
    VwbStorageRefusal refusal;
    std::string answer;
  };
  const Case cases[] = {
      {{"disk-full", 40960},
       R"({"error":"vwb_backup_server_storage_unreserved","errorId":"disk-full","maxBytes":40960})"},
      {{"directory-missing", std::nullopt},
       R"({"error":"vwb_backup_server_storage_unreserved","errorId":"directory-missing","maxBytes":null})"},
  };
  for (const Case& c : cases) {
    backup_->refusal = c.refusal;
    const AdminResponse answer = put(body());
    EXPECT_EQ(answer.status, 422u);
    EXPECT_EQ(answer.body, c.answer);
  }
  EXPECT_EQ(backup_->asked.size(), 2U);
  EXPECT_EQ(backup_->asked.back().server_storage_bytes, 5000U) << "the requested values";
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(stored_revision(), revision);
}

TEST_F(VwbBackupSettingsWriteTest, AWriteReservesFirstAndAnswersTheStoredDocument) {
  const std::uint64_t revision = stored_revision();
  const AdminResponse answer = put(body());
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"revision":)" + std::to_string(revision + 1) +
                R"(,"enabled":true,"snapshotDirectory":"/var/backups","snapshotIntervalHours":6,)"
                R"("snapshotGenerations":4,"serverStorageEnabled":true,"serverStorageBytes":5000,)"
                R"("serverStorageDirectory":"/srv/kestrum"})");
  ASSERT_EQ(backup_->asked.size(), 1U);
  EXPECT_EQ(backup_->asked[0], stored());

  // Both directories empty are accepted; without a backup service nothing is reserved.
  services_.settings_control = control_ = std::make_shared<OpenNapSettingsControl>(
      db_.database(), new_live_settings_cells(load_open_nap_settings(db_.database()).value()).value(),
      stored_revision());
  std::string both_empty = body("snapshotDirectory", R"("")");
  both_empty.replace(both_empty.find("/srv/kestrum"), 12, "");
  const AdminResponse empty = put(both_empty);
  EXPECT_EQ(empty.status, 200u) << empty.body;
  EXPECT_EQ(stored().snapshot_directory, "");
  EXPECT_EQ(stored().server_storage_directory, "");
  EXPECT_EQ(backup_->asked.size(), 1U);
}

} // namespace
} // namespace kestrum
