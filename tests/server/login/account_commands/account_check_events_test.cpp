// The nickname and password checks of the login phase (NicknameCheck and PasswordCheck).

#include "login/account_commands/account_check_events.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "accounts/login_rate_block_list.hpp"
#include "core/diagnostic_line.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_services.hpp"
#include "server/persistence/small_argon2_hash.hpp"
#include "server/support/account_event_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "texts/session_texts.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;
using Form = LoginPhaseReply::Form;

struct CheckAnswer {
  Form form = Form::Nothing;
  Frames frames;
  friend bool operator==(const CheckAnswer&, const CheckAnswer&) = default;
};

class AccountCheckEventsTest : public testing::AccountEventFixture {
protected:
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink{[this](std::string_view line) {
    lines.emplace_back(line.substr(0, line.find('\n')));
  }};

  AccountCheckEventsTest() {
    db.add_account(1, "Alice");
    db.exec(fmt::format("UPDATE users SET password_hash = '{}'", testing::small_hash("secret")));
    db.exec("UPDATE user_link_sync SET credential_encoding = 'raw'");
    testing::set_up_login_runtime(runtime, pool, db.database(), registry, testing::WithServices::Yes);
    runtime.record_minute_client_address =
        [window = runtime.login_authority->address_window()](const IpAddress& address, bool on) {
          if (on) {
            window->insert(address);
          }
        };
  }

  CheckAnswer run(SessionEventKind kind, std::string text, std::string payload,
                  std::optional<SessionHandle> session = std::nullopt,
                  std::string_view peer = "203.0.113.5") {
    SessionEvent event(kind, CheckEventContent{std::move(text), std::move(payload)});
    event.session = session;
    event.utf8 = true;
    event.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(peer), 4000);
    auto [reply, receiver] = make_one_shot<LoginPhaseReply>(io.get_executor());
    event.reply = std::move(reply);
    const auto function = kind == SessionEventKind::NicknameCheck ? run_nickname_check_event
                                                                  : run_password_check_event;
    EXPECT_EQ(testing::run_coro(io, [&] { return function(runtime, nullptr, std::move(event)); }),
              EventCompletion::Completed);
    const std::optional<LoginPhaseReply> sent = testing::run_coro(io, [&] { return receiver.wait(); });
    if (!sent) {
      ADD_FAILURE() << "the reply was dropped";
      return {};
    }
    Frames frames;
    if (!sent->frames.empty()) {
      frames.push_back(testing::decode_frame(protocol::SharedBytes::copy_of(sent->frames)));
    }
    return {sent->form, std::move(frames)};
  }
  std::uint16_t nickname(std::string nick) {
    const CheckAnswer answer = run(SessionEventKind::NicknameCheck, std::move(nick), "");
    return answer.frames.size() == 1 ? answer.frames[0].type : 0;
  }
  CheckAnswer password(std::string nick, std::string password, std::string_view peer = "203.0.113.5") {
    return run(SessionEventKind::PasswordCheck, std::move(nick), std::move(password), std::nullopt, peer);
  }
  static CheckAnswer rejected() {
    return {Form::FramesThenRefuse, {{0, "Invalid user name or password"}}};
  }
};

TEST_F(AccountCheckEventsTest, NicknameCheckAnswersFreeTakenOrUnusable) {
  (void)outboxes.login({.name = "online"});
  EXPECT_EQ(nickname("fresh"), 8);
  EXPECT_EQ(nickname("alice"), 9);  // registered, offline
  EXPECT_EQ(nickname("Online"), 9); // online, not registered
  EXPECT_EQ(nickname("two words"), 10);
  EXPECT_EQ(nickname(""), 10);
  EXPECT_EQ(nickname("LoginIMBot"), 10); // reserved
  EXPECT_TRUE(lines.empty());
}

TEST_F(AccountCheckEventsTest, PasswordCheckMatchesOrRejectsAlike) {
  EXPECT_EQ(password("alice", "secret"), (CheckAnswer{Form::Frames, {{12, ""}}}));
  // A wrong password and an unknown nickname give the same frame.
  EXPECT_EQ(password("alice", "wrong", "203.0.113.6"), rejected());
  EXPECT_EQ(password("nobody", "secret", "203.0.113.7"), rejected());
  EXPECT_EQ(password("LoginIMBot", "secret", "203.0.113.8"), rejected());
  (void)outboxes.login({.name = "online"});
  EXPECT_EQ(password("online", "secret", "203.0.113.9"), rejected());
}

TEST_F(AccountCheckEventsTest, AFailedGuessBlocksTheAddressLikeAFailedLogin) {
  EXPECT_EQ(password("alice", "wrong"), rejected());
  // The right password from the same address is now refused too, for the window.
  EXPECT_EQ(password("alice", "secret"), rejected());
  EXPECT_EQ(password("alice", "secret", "198.51.100.1"), (CheckAnswer{Form::Frames, {{12, ""}}}));
  // With the reconnect cooldown off, failed logins block nobody, and neither do guesses.
  ConnectionLimits limits = runtime.connection_limits.load();
  limits.reconnect_cooldown_enabled = false;
  runtime.connection_limits.store(limits);
  EXPECT_EQ(password("alice", "wrong", "198.51.100.2"), rejected());
  EXPECT_EQ(password("alice", "secret", "198.51.100.2"), (CheckAnswer{Form::Frames, {{12, ""}}}));
}

TEST_F(AccountCheckEventsTest, AFailingStoreNeverFreesANameOrAcceptsAPassword) {
  runtime.login_authority->shut_down();
  EXPECT_EQ(nickname("fresh"), 9);
  EXPECT_EQ(password("alice", "secret"), CheckAnswer{});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KESTRUM_NICKNAME_CHECK_DEGRADED account=login password verifier is unavailable",
                       "KESTRUM_PASSWORD_CHECK_DEGRADED account=login password verifier is unavailable"}));
}

TEST_F(AccountCheckEventsTest, ALoggedInSessionIsAlreadyLoggedIn) {
  const SessionHandle alice = outboxes.login({.name = "alice"});
  EXPECT_EQ(run(SessionEventKind::PasswordCheck, "", "", alice),
            (CheckAnswer{Form::LoggedInFrames, {{404, "Already logged in"}}}));
}

} // namespace
} // namespace kestrum
