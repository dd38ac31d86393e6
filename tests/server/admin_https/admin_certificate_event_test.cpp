#include "admin_https/admin_certificate_event.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_https/admin_https_state.hpp"
#include "server/support/operation_log_fixture.hpp"
#include "server/support/side_section_fixture.hpp"

namespace kestrum {
namespace {

using CertResult = AdminCertificateResult;
using testing::member;

struct CertificateRecordRoom {
  testing::AccountDatabase db;
  testing::OperationLogFixture log;
  std::mutex state_lock;
  testing::CapturedLines captured;

  [[nodiscard]] AdminCertificateRecordContext context() {
    return {db.database(), state_lock, log.log};
  }
};

TEST(AdminCertificateEvent, StoresEveryResultWritesALinePerHostAndRecordsTheEventfulOnes) {
  CertificateRecordRoom room;
  const std::vector<AdminCertificateHostResult> hosts{{"a.example", CertResult::Current},
                                                      {"b.example", CertResult::StorageFailed},
                                                      {"c.example", CertResult::Received}};
  ASSERT_TRUE(
      record_admin_certificate_event(room.context(), CertResult::Applied, hosts, 1700, true));

  EXPECT_EQ(room.captured.lines,
            (std::vector<std::string>{"KESTRUM_ADMIN_HTTPS host=a.example result=current\n",
                                      "KESTRUM_ADMIN_HTTPS host=b.example result=storage_failed\n",
                                      "KESTRUM_ADMIN_HTTPS host=c.example result=received\n"}));
  const std::vector<JsonValue> events = room.log.events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(member(events[0], "level"), JsonValue("error"));
  EXPECT_EQ(member(events[0], "actor"), JsonValue(""));
  EXPECT_EQ(member(events[0], "fields"),
            *JsonValue::from_json_text(R"({"host":"b.example","outcome":"storage_failed"})"));
  EXPECT_EQ(member(events[1], "level"), JsonValue("info"));
  EXPECT_EQ(member(member(events[1], "fields"), "host"), JsonValue("c.example"));

  const auto state = load_admin_https_state(room.db.database());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->last_result, (admin_https::StoredResult{"applied", 1700}));
  EXPECT_EQ(state->last_check_at, 1700);
  ASSERT_EQ(state->hosts.size(), 3U);
  EXPECT_EQ(state->hosts[1].host, "b.example");
  EXPECT_EQ(state->hosts[1].last_result, (admin_https::StoredResult{"storage_failed", 1700}));

  // A later check without events updates the same entries and records nothing.
  room.captured.lines.clear();
  ASSERT_TRUE(record_admin_certificate_event(
      room.context(), CertResult::Failed, {{"b.example", CertResult::Unreachable}}, 1800, false));
  EXPECT_TRUE(room.log.events().empty());
  const auto later = load_admin_https_state(room.db.database());
  ASSERT_TRUE(later);
  ASSERT_EQ(later->hosts.size(), 3U);
  EXPECT_EQ(later->hosts[1].last_result, (admin_https::StoredResult{"skerrow_unreachable", 1800}));
  EXPECT_EQ(later->hosts[0].last_result, (admin_https::StoredResult{"current", 1700}));
}

TEST(AdminCertificateEvent, ACheckWithoutHostsWritesOneLineWithAnEmptyHost) {
  CertificateRecordRoom room;
  ASSERT_TRUE(record_admin_certificate_event(room.context(), CertResult::NotLinked, {}, 5, true));
  EXPECT_EQ(room.captured.lines,
            std::vector<std::string>{"KESTRUM_ADMIN_HTTPS host= result=not_linked\n"});
  EXPECT_TRUE(room.log.events().empty());
}

TEST(AdminCertificateEvent, AStateThatCannotBeLoadedIsReturnedAndNothingFollows) {
  CertificateRecordRoom room;
  testing::store_section(room.db, kAdminHttpsSection, "not json");
  EXPECT_EQ(record_admin_certificate_event(room.context(), CertResult::Received,
                                           {{"a.example", CertResult::Received}}, 5, true),
            std::unexpected(AdminHttpsError::Storage));
  EXPECT_TRUE(room.captured.lines.empty());
  EXPECT_TRUE(room.log.events().empty());
  EXPECT_EQ(testing::stored_row(room.db, kAdminHttpsSection)->json_value, "not json");
}

} // namespace
} // namespace kestrum
