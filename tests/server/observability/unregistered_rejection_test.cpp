/*
 * Follows the rejected login of an unregistered user from its raw facts to a published event and
 * an audit row. The first test checks the pure build step; the others send the rejection through
 * record_unregistered_rejection and read the receipt, the event and the writer's counters. The
 * event is published whether or not the row could be stored, and the receipt's `audit_outcome`
 * tells which: 1 stored, 3 writer stopped, 8 insert failed.
 */
#include "observability/unregistered_rejection.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"
#include "server/support/operation_log_fixture.hpp"

namespace kestrum {
namespace {

using testing::member;

// Fixed facts except for the two values the tests vary. The id bytes print in order as
// 12345678-9abc-def0-0102-030405060708, and the time, in milliseconds since the Unix epoch, is
// 2026-03-01T12:00:00.123Z.
UnregisteredRejection rejection_of(std::string reason, std::optional<std::string> version) {
  Uuid id;
  id.bytes = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 1, 2, 3, 4, 5, 6, 7, 8};
  return UnregisteredRejection{"hub.example",
                               "guest",
                               "WinMX",
                               std::move(reason),
                               std::move(version),
                               id,
                               std::chrono::system_clock::time_point(std::chrono::milliseconds(1772366400123)),
                               parse_ip_address("2001:db8::5").value()};
}

TEST(UnregisteredRejection, TheEventAndTheAuditRowShareTheRedactedFields) {
  auto built = build_unregistered_rejection(rejection_of("only members; token=abc", std::nullopt));
  ASSERT_TRUE(built.has_value());
  // The reason's token is masked and a missing client version becomes null instead of being left
  // out. Members stand in byte order of their names, so this text can be compared directly.
  const std::string fields =
      R"({"clientName":"WinMX","clientVersion":null,"localizedReason":"only members; token=[REDACTED]",)"
      R"("originServer":"hub.example","reasonKey":"unregistered_login_not_allowed",)"
      R"("requestId":"12345678-9abc-def0-0102-030405060708","sourceIp":"2001:db8::5","username":"guest"})";
  EXPECT_EQ(built->event.fields.to_json_text(), fields);
  // The two numbers form the event id, `3:9`. The request id appears twice, inside the fields and
  // at the top level.
  EXPECT_EQ(operation_event_json(built->event, 3, 9),
            R"({"id":"3:9","timestampUtc":"2026-03-01T12:00:00.123Z","level":"warning",)"
            R"("category":"login","messageKey":"login.unregistered_rejected","actor":"anonymous",)"
            R"("fields":)" + fields + R"(,"requestId":"12345678-9abc-def0-0102-030405060708"})");
  EXPECT_EQ(built->audit_row.occurred_at, "2026-03-01T12:00:00.123Z");
  EXPECT_EQ(built->audit_row.actor, "anonymous");
  EXPECT_EQ(built->audit_row.action, "authentication.login.unregistered_rejected");
  EXPECT_EQ(built->audit_row.target, "guest");
  EXPECT_EQ(built->audit_row.outcome, "rejected");
  // The audit row stores the very same text as the event's fields, so the masking covers both.
  EXPECT_EQ(built->audit_row.details_json, fields);
}

TEST(UnregisteredRejection, TheRowIsWrittenAndTheEventCarriesTheOutcome) {
  // This fixture's database has the audit table, unlike the default-built one in the tests below,
  // so the insert can succeed.
  testing::OperationLogFixture fixture(8, true);
  boost::asio::io_context io;
  auto receipt = testing::run_coro(io, [&] {
    return record_unregistered_rejection(*fixture.log, rejection_of("members only", "3.54"));
  });
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->audit_outcome, 1);
  EXPECT_EQ(receipt->sequence, 1U);
  const JsonValue event = fixture.only_event();
  EXPECT_EQ(member(event, "messageKey"), JsonValue("login.unregistered_rejected"));
  EXPECT_EQ(member(member(event, "fields"), "clientVersion"), JsonValue("3.54"));
  // Reads through a connection of its own, so the row is seen as stored in the file and not
  // through the writer's state.
  auto connection = Database::without_migration(fixture.dir.file("main.sqlite")).open_connection();
  ASSERT_TRUE(connection.has_value());
  auto row = query_optional_text(*connection,
                                 "SELECT occurred_at || ' ' || target || ' ' || outcome FROM "
                                 "audit_events WHERE action = ?1",
                                 std::string_view("authentication.login.unregistered_rejected"));
  // The outer result is empty when the query failed, the inner one when no row matched.
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ(**row, "2026-03-01T12:00:00.123Z guest rejected");
  // The counter's index is the outcome code from the receipt.
  EXPECT_EQ(fixture.log->audit_writer()->stats().requester[1].load(), 1U);
}

TEST(UnregisteredRejection, AStoppedWriterStillPublishesWithItsOutcome) {
  testing::OperationLogFixture fixture;
  // Stopped before the rejection is recorded. The table is missing here too, so getting 3 and not
  // 8 shows that no insert was tried.
  fixture.log->audit_writer()->stop();
  boost::asio::io_context io;
  auto receipt = testing::run_coro(io, [&] {
    return record_unregistered_rejection(*fixture.log, rejection_of("members only", std::nullopt));
  });
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->audit_outcome, 3);
  EXPECT_EQ(member(fixture.only_event(), "actor"), JsonValue("anonymous"));
}

TEST(UnregisteredRejection, AFailedInsertIsReportedByItsCode) {
  // The table is missing on an unmigrated database: "any other failure".
  testing::OperationLogFixture fixture;
  boost::asio::io_context io;
  auto receipt = testing::run_coro(io, [&] {
    return record_unregistered_rejection(*fixture.log, rejection_of("members only", std::nullopt));
  });
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->audit_outcome, 8);
  // A failed insert is counted among the writer's outcomes, again at the index of its code.
  EXPECT_EQ(fixture.log->audit_writer()->stats().writer[8].load(), 1U);
}

} // namespace
} // namespace kestrum
