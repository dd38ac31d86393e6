#include "login/refusals/login_trace.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/operation_event_capture.hpp"
#include "server/support/login_flow_fixture.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::LineCapture;

using EventLog = testing::OperationEventCapture;

// The user and address context of the abort line, for the kinds of nickname a login can
// bring: none, plain, one that the session's code page cannot decode (shown lossily, so
// the line is still written), and an IPv6 peer.
TEST(LoginTraceTest, ContextTextAndAbortLine) {
  struct Case {
    std::string nick_bytes;
    bool utf8;
    std::string address;
    std::string context;
  };
  const std::vector<Case> cases = {
      {"", true, "198.51.100.7", "user=- ip=198.51.100.7"},
      {"alice", true, "198.51.100.7", "user=alice ip=198.51.100.7"},
      {"al\xff", true, "198.51.100.7", "user=al\xEF\xBF\xBD ip=198.51.100.7"},
      {"\x82\xa0", false, "2001:db8::1", "user=\xE3\x81\x82 ip=2001:db8::1"},
      {"\x81\x20", false, "192.0.2.9", "user=\xEF\xBF\xBD  ip=192.0.2.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    const LineCapture capture;
    LoginTrace trace(c.nick_bytes, "client", c.utf8, test_address(c.address), {});
    trace.abort(LoginAbortStage::Reservation, "missing");
    EXPECT_EQ(trace.reason(), LoginAbortReason::SessionRegistrationFailed);
    trace.abort(LoginAbortReason::Other, "clock", "bad time");
    EXPECT_EQ(trace.reason(), LoginAbortReason::Other);
    trace.disarm();
    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "KESTRUM_LOGIN_ABORTED " + c.context +
                            " stage=reservation reason=session_registration_failed cause=missing");
    EXPECT_EQ(lines[1],
              "KESTRUM_LOGIN_ABORTED " + c.context + " stage=clock reason=other cause=bad time");
  }
}

// The end of the trace: an armed trace records the login's rejection once, under the
// reason stored last (or "other" with the unclassified line); a disarmed or moved-from
// trace records nothing; a refused record writes the degraded line.
TEST(LoginTraceTest, EndOfTraceRecordsRejectionWhileArmed) {
  struct Case {
    const char* name;
    std::optional<LoginAbortReason> reason;
    bool disarm;
    bool accept;
    std::vector<std::string> lines;
    std::optional<std::string> recorded_reason;
  };
  const std::vector<Case> cases = {
      {"unclassified",
       std::nullopt,
       false,
       true,
       {"KESTRUM_LOGIN_REJECTION_UNCLASSIFIED user=bob ip=192.0.2.5"},
       "other"},
      {"with reason", LoginAbortReason::Duplicate, false, true, {}, "duplicate"},
      {"disarmed", LoginAbortReason::Duplicate, true, true, {}, std::nullopt},
      {"refused record",
       LoginAbortReason::Banned,
       false,
       false,
       {"KESTRUM_OPERATION_LOG_DEGRADED event=login.rejected"},
       "banned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    log.accept = c.accept;
    const LineCapture capture;
    {
      LoginTrace trace("bob", "WinMX 3.54", true, test_address("192.0.2.5"), log.recorder());
      if (c.reason) {
        trace.set_reason(*c.reason);
      }
      if (c.disarm) {
        trace.disarm();
      }
      // A move hands the duty on: only one record follows.
      LoginTrace moved(std::move(trace));
    }
    EXPECT_EQ(capture.lines(), c.lines);
    if (!c.recorded_reason) {
      EXPECT_TRUE(log.events.empty());
      continue;
    }
    ASSERT_EQ(log.events.size(), 1U);
    EXPECT_EQ(log.events[0].key, "login.rejected");
    EXPECT_EQ(log.events[0].fields, R"({"client":"WinMX 3.54","ip":"192.0.2.5","reason":")" +
                                        *c.recorded_reason + R"(","username":"bob"})");
  }
}

TEST(LoginTraceTest, EndpointLineWithAndWithoutResult) {
  boost::asio::io_context io;
  testing::TestLoginRequest login = testing::make_test_login(io, {.nick = "carol",
                                                           .data_port = 0,
                                                           .client = "Napster v2.0",
                                                           .link_speed = 10,
                                                           .peer_port = 40000,
                                                           .local_port = 7777});
  LoginTrace trace(*login.request, {});
  trace.disarm();
  EXPECT_EQ(login_endpoint_line(trace, *login.request, std::nullopt).text(),
            "KESTRUM_LOGIN_ENDPOINT user=carol ip=198.51.100.7 peer_port=40000 local_port=7777 "
            "client=Napster v2.0 link_speed=10 data_port=0");
  EXPECT_EQ(login_endpoint_line(trace, *login.request, "duplicate").text(),
            "KESTRUM_LOGIN_ENDPOINT user=carol ip=198.51.100.7 peer_port=40000 local_port=7777 "
            "client=Napster v2.0 link_speed=10 data_port=0 result=duplicate");
}

class LoginControlTest : public ::testing::Test {
protected:
  LoginControlTest() {
    runtime.max_payload = 2048;
    runtime.language = ProtocolLanguage::English;
    window.install(runtime);
  }

  boost::asio::io_context io;
  SessionRuntime runtime;
  testing::AddressWindow window;
};

// A refusal records the address in the per-minute window with the live cooldown switch;
// a plain Finished does not; the driver reads what was sent.
TEST_F(LoginControlTest, RefusalRecordsAddressAndCarriesFrame) {
  for (const bool cooldown : {true, false}) {
    SCOPED_TRACE(cooldown);
    runtime.connection_limits.store({3, 0, cooldown});
    window.recorded.clear();
    testing::TestLoginRequest login = testing::make_test_login(io, {});
    const std::array<TextArg, 1> arguments{TextArg{"username", "x"}};
    EXPECT_EQ(refuse_login(runtime, *login.request,
                           ProtocolTextKey::UNUSABLE_USERNAME_LOGIN_REJECTION, arguments,
                           LoginRefusal::InvalidLogin),
              login_end_completion(0));
    ASSERT_EQ(window.size(), 1U);
    EXPECT_EQ(window.recorded[0].first, test_address("198.51.100.7"));
    EXPECT_EQ(window.recorded[0].second, cooldown);
    const testing::ReadOutcome read = testing::read_outcome(io, *login.receiver);
    ASSERT_TRUE(read.answered);
    EXPECT_EQ(read.reason, LoginRefusal::InvalidLogin);
    ASSERT_EQ(read.frames.size(), 1U);
    EXPECT_EQ(read.frames[0], (testing::DecodedFrame{0, "Invalid user name: x"}));

    testing::TestLoginRequest finished = testing::make_test_login(io, {});
    EXPECT_EQ(finish_login(*finished.request, LoginRefusal::DuplicateUsername), login_end_completion(4));
    EXPECT_EQ(window.size(), 1U);
    const testing::ReadOutcome read_finished = testing::read_outcome(io, *finished.receiver);
    EXPECT_EQ(read_finished.reason, LoginRefusal::DuplicateUsername);
    EXPECT_TRUE(read_finished.frames.empty());
  }
}

// A text the session's code page cannot hold, or a frame over the payload limit, ends the
// login with the fallback: Finished(5) and no frame by default, Finished with the
// refusal's own code, or the generic refusal text with that code.
TEST_F(LoginControlTest, UnbuildableRefusalSendsItsFallback) {
  struct Case {
    const char* name;
    bool utf8;
    std::string username;
    std::size_t max_payload;
    LoginTextFallback fallback;
    LoginRefusal sent; // the reason the session reads, and the completion's code
    bool generic_text;
  };
  const std::string emoji = "\xF0\x9F\x98\x80"; // no CP932 form
  const std::vector<Case> cases = {
      {"not CP932", false, emoji, 2048, LoginTextFallback::FinishedInternal,
       LoginRefusal::Infrastructure, false},
      {"too long", true, std::string(100, 'a'), 40, LoginTextFallback::FinishedInternal,
       LoginRefusal::Infrastructure, false},
      {"not CP932, finished with its code", false, emoji, 2048,
       LoginTextFallback::Finished, LoginRefusal::WrongPassword, false},
      {"not CP932, the generic text", false, emoji, 2048,
       LoginTextFallback::GenericText, LoginRefusal::WrongPassword, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.max_payload = c.max_payload;
    testing::TestLoginRequest login = testing::make_test_login(io, {.utf8 = c.utf8});
    const std::array<TextArg, 1> arguments{TextArg{"username", c.username}};
    EXPECT_EQ(refuse_login(runtime, *login.request,
                           ProtocolTextKey::UNUSABLE_USERNAME_LOGIN_REJECTION, arguments,
                           LoginRefusal::WrongPassword, c.fallback),
              login_end_completion(static_cast<std::uint8_t>(c.sent)));
    const testing::ReadOutcome read = testing::read_outcome(io, *login.receiver);
    ASSERT_TRUE(read.answered);
    EXPECT_EQ(read.reason, c.sent);
    if (c.generic_text) {
      // The generic login-error frame (its text comes with the assembled services, which
      // this runtime has none of).
      ASSERT_EQ(read.frames.size(), 1U);
      EXPECT_EQ(read.frames[0].type, 0);
    } else {
      EXPECT_TRUE(read.frames.empty());
    }
  }
}

// After the session has gone, a send fails at once and the event ends with RuntimeFailure.
TEST_F(LoginControlTest, SendAfterSessionGoneFailsAtOnce) {
  testing::TestLoginRequest login = testing::make_test_login(io, {});
  login.receiver.reset();
  EXPECT_EQ(refuse_login(runtime, *login.request, ProtocolTextKey::TRAP_PORT, {},
                         LoginRefusal::InvalidLogin),
            EventCompletion::RuntimeFailure);
  EXPECT_EQ(finish_login(*login.request, LoginRefusal::Infrastructure), EventCompletion::RuntimeFailure);
  EXPECT_FALSE(send_login_control(*login.request, finished_login_outcome(LoginRefusal::InvalidLogin)));
}

} // namespace
} // namespace kestrum
