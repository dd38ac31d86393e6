/*
 * Reports six linked-user sessions to record_linked_session, then checks which events reached the
 * fixture's log and which output lines were captured. Three calls leave an event; the other three
 * stand for a session kept out, a failed server lookup and an absent log.
 */
#include "observability/operation_observers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/captured_lines.hpp"
#include "server/support/operation_log_fixture.hpp"

namespace kestrum {
namespace {

using testing::member;

TEST(OperationObservers, AUserArrivingOrLeavingOverALinkIsRecordedWithItsServer) {
  testing::OperationLogFixture fixture;
  testing::CapturedLines captured;
  const IpAddress address = parse_ip_address("203.0.113.4").value();
  // The last argument tells an arrival (true, login.accepted) from a departure (false,
  // logout.completed).
  record_linked_session(&*fixture.log, {"remote", "WinMX", address, std::optional<std::string>("peer.example")},
                        true);
  record_linked_session(&*fixture.log, {"remote", "WinMX", address, std::nullopt}, false);
  record_linked_session(&*fixture.log,
                        {.username = "killed", .client = "WinMX", .address = address,
                         .server = std::optional<std::string>("peer.example"), .killed = true},
                        false);
  // The fifth value, true here, keeps this arrival out of the log and out of the captured lines.
  record_linked_session(&*fixture.log, {"quiet", "WinMX", address, std::nullopt, true}, true);
  // A failed lookup differs from having no server: std::nullopt still gives an event, just without
  // a server field, while this error gives no event and one captured line.
  record_linked_session(&*fixture.log,
                        {"broken", "WinMX", address, std::unexpected(LinkRouteLookupFailed{})}, true);
  // A null log is accepted, and the call leaves nothing behind.
  record_linked_session(nullptr, {"nolog", "WinMX", address, std::nullopt}, true);

  const std::vector<JsonValue> events = fixture.events();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(member(events[0], "messageKey"), JsonValue("login.accepted"));
  EXPECT_EQ(member(events[0], "fields").to_json_text(),
            R"({"client":"WinMX","ip":"203.0.113.4","server":"peer.example","username":"remote"})");
  EXPECT_EQ(member(events[1], "messageKey"), JsonValue("logout.completed"));
  EXPECT_EQ(member(events[1], "fields").to_json_text(),
            R"({"client":"WinMX","ip":"203.0.113.4","username":"remote"})");
  // Only an operator's kill gives a departure a reason.
  EXPECT_EQ(member(events[2], "fields").to_json_text(),
            R"({"client":"WinMX","ip":"203.0.113.4","reason":"killed","server":"peer.example",)"
            R"("username":"killed"})");
  EXPECT_EQ(captured.lines, std::vector<std::string>{
                                "KESTRUM_OPERATION_LOG_DEGRADED event=login.accepted "
                                "error_id=server-name\n"});
}

} // namespace
} // namespace kestrum
