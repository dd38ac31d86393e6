#include "login/account_commands/account_registration_command.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "links/session_hooks.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "registry/session_registry.hpp"
#include "runtime/link_hook.hpp"
#include "server/login/account_command_world.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;

// The Admin "Op" and a quiet Admin "Hush" register; "dave" is online unregistered with
// the password "davepass"; account 1 "taken" exists.
class AccountRegistrationCommandTest : public ::testing::Test, public testing::AccountCommandWorld {
protected:
  AccountRegistrationCommandTest() {
    db.add_account(1, "taken");
    testing::set_up_event_runtime(runtime, harness.registry);
    runtime.password_minimum_length->store(6);
    op = login({.name = "Op", .level = UserLevel::Admin, .secret = "oppass"});
    hush = login({.name = "Hush", .level = UserLevel::Admin, .mode_mask = 0x2, .secret = "pw"});
    dave = login({.name = "dave",
                  .mode_mask = 0x4 | 0x400,
                  .secret = "davepass",
                  .counters = {.total_downloads = 7, .total_uploads = 9, .observed = true},
                  .advertised = Ipv4Octets{192, 0, 2, 7}});
  }

  RegisterRequest request(std::vector<std::string> words, SessionHandle by, std::string actor,
                          UserLevel level = UserLevel::Admin) {
    RegisterRequest made;
    made.requester = by;
    made.requester_level = level;
    made.actor = std::move(actor);
    made.utf8 = true;
    if (!words.empty()) {
      RegisterArguments arguments;
      arguments.username = words[0];
      for (std::size_t i = 0; i < words.size(); ++i) {
        arguments.relay_text += (i == 0 ? "" : " ") + words[i];
      }
      if (words.size() > 1) {
        arguments.password = words[1];
      }
      if (words.size() > 3) {
        arguments.level_word = words[3];
      }
      made.arguments = std::move(arguments);
    }
    return made;
  }

  RegisterResult run(RegisterRequest made) {
    RegisterResult result;
    run_keeping_lines([&]() -> boost::asio::awaitable<void> {
      result = co_await register_user_account(runtime, nullptr, std::move(made));
    });
    return result;
  }

  std::string stored(const std::string& key, const std::string& columns) {
    return testing::text(
        db, fmt::format("SELECT {} FROM users JOIN user_link_sync ON user_link_sync.user_id = "
                        "users.id WHERE username_key = '{}'",
                        columns, key));
  }

  SessionHandle op;
  SessionHandle hush;
  SessionHandle dave;
};

TEST_F(AccountRegistrationCommandTest, RefusalsAnswerOneFrameAndStoreNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    UserLevel level;
    DecodedFrame reply;
  };
  const DecodedFrame wrong{404, "wrong number of arguments"};
  const DecodedFrame denied{404, "permission denied"};
  const Case cases[] = {
      {"no arguments", {}, UserLevel::Admin, wrong},
      {"a Moderator asks for a User", {"newbie", "goodpass"}, UserLevel::User, denied},
      {"a name that is not UTF-8", {"bad\xFF", "goodpass"}, UserLevel::Admin, wrong},
      {"a password below the minimum", {"newbie", "short"}, UserLevel::Admin, wrong},
      {"the name as the password", {"newbie", "NEWBIE"}, UserLevel::Admin, wrong},
      {"the requester's own level", {"newbie", "goodpass", "", "3"}, UserLevel::Admin, denied},
      {"Leech", {"newbie", "goodpass", "", "leech"}, UserLevel::Admin, denied},
      {"an unknown level", {"newbie", "goodpass", "", "boss"}, UserLevel::Admin,
       {404, "Invalid user level: boss"}},
      {"an invalid name", {"new bie!", "goodpass"}, UserLevel::Admin,
       {404, "Invalid user name: new bie!"}},
      {"an existing account", {"TAKEN", "goodpass"}, UserLevel::Admin,
       {404, "TAKEN already exists"}},
      {"a user who is not online", {"ghost"}, UserLevel::Admin,
       {404, "user ghost is not online"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RegisterResult result = run(request(c.words, op, "Op", c.level));
    EXPECT_EQ(result.status, kRegisterRefused);
    EXPECT_EQ(testing::decode_frames(result.frames), std::vector<DecodedFrame>{c.reply});
  }
  // The quiet requester is refused without a frame.
  const RegisterResult quiet = run(request({"newbie", "short"}, hush, "Hush"));
  EXPECT_EQ(quiet.status, kRegisterRefused);
  EXPECT_TRUE(quiet.frames.empty());
  EXPECT_EQ(testing::number(db, "SELECT COUNT(*) FROM users"), 1);
  EXPECT_TRUE(posted.empty());
}

TEST_F(AccountRegistrationCommandTest, APasswordRegistrationStoresItsLegacyForm) {
  const RegisterResult result = run(request({"Newbie", "goodpass"}, op, "Op"));
  EXPECT_EQ(result.status, kRegisterDone);
  EXPECT_TRUE(result.frames.empty());
  EXPECT_EQ(stored("newbie", "level || '|' || users.created_by || '|' || credential_encoding || '|' || "
                             "downloads || '|' || state_bits"),
            "1|Op|rozuzudo_encoded|0|0");
  EXPECT_TRUE(verify_password_hash(stored("newbie", "password_hash"),
                                   encode_legacy_password("goodpass"))
                  .value());
  EXPECT_EQ(posted, std::vector<std::string>{"Newbie"});

  // The empty password passes the rules and stores the legacy form of the empty text;
  // a level word below the requester's is taken.
  EXPECT_EQ(run(request({"blank", "", "", "moderator"}, op, "Op")).status, kRegisterDone);
  EXPECT_EQ(stored("blank", "CAST(level AS TEXT)"), "2");
  EXPECT_TRUE(
      verify_password_hash(stored("blank", "password_hash"), encode_legacy_password("")).value());
}

// Records the operator commands relayed to the linked servers; answers `relayed`.
class RegisterRelayHook final : public LinkHook {
public:
  struct Relay {
    std::uint16_t type;
    std::string actor;
    std::string command;
    std::optional<RemoteRequester> origin;
  };
  std::vector<Relay> relays;
  bool relayed = true;
  void queue_user_update(std::string_view) override {}
  void sync_user(std::string_view) override {}
  boost::asio::awaitable<bool> remote_wallop(std::uint8_t, std::string) override { co_return true; }
  boost::asio::awaitable<bool> relay_privileged_command(std::uint16_t type, std::string actor,
                                                        std::string command,
                                                        std::optional<RemoteRequester> origin) override {
    relays.push_back({type, std::move(actor), std::move(command), origin});
    co_return relayed;
  }
};

TEST_F(AccountRegistrationCommandTest, ARegistrationIsRelayedToTheLinkedServers) {
  const auto hook = std::make_shared<RegisterRelayHook>();
  install_user_update_hook(runtime, hook);
  EXPECT_EQ(run(request({"Newbie", "goodpass"}, op, "Op")).status, kRegisterDone);
  ASSERT_EQ(hook->relays.size(), 1U);
  EXPECT_EQ(hook->relays[0].type, 10200);
  EXPECT_EQ(hook->relays[0].actor, "Op");
  EXPECT_EQ(hook->relays[0].command, "Newbie goodpass");
  EXPECT_FALSE(hook->relays[0].origin.has_value());
  EXPECT_TRUE(lines.empty());

  // A relay that fails leaves the registration in place and says so.
  hook->relayed = false;
  EXPECT_EQ(run(request({"Second", "goodpass"}, op, "Op")).status, kRegisterDone);
  EXPECT_EQ(stored("second", "CAST(level AS TEXT)"), "1");
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_ADMIN_REGISTER_DEGRADED link-broadcast"});
}

TEST_F(AccountRegistrationCommandTest, AnOnlineUserKeepsItsPasswordAndBecomesRegistered) {
  const RegisterResult result = run(request({"DAVE"}, op, "Op"));
  EXPECT_EQ(result.status, kRegisterDone);
  EXPECT_EQ(stored("dave", "username || '|' || credential_encoding || '|' || downloads || '|' || "
                           "uploads || '|' || last_ipv4 || '|' || state_bits"),
            fmt::format("dave|raw|7|9|{}|{}", 192 | 2 << 16 | 7 << 24, 0x4 | 0x400));
  EXPECT_TRUE(verify_password_hash(stored("dave", "password_hash"), "davepass").value());
  const std::optional<SessionSnapshot> snapshot = harness.reg().snapshot_by_session(dave);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->identity.account.has_value());

  // A second registration finds the account.
  const RegisterResult again = run(request({"dave"}, op, "Op"));
  EXPECT_EQ(again.status, kRegisterRefused);
  EXPECT_EQ(testing::decode_frames(again.frames),
            (std::vector<DecodedFrame>{{404, "User dave (User) is already registered."}}));
}

TEST_F(AccountRegistrationCommandTest, ARequesterThatChangedAbandonsTheRegistration) {
  // Op's level is not what the request says any more.
  const RegisterResult result = run(request({"newbie", "goodpass"}, op, "Op", UserLevel::Elite));
  EXPECT_EQ(result.status, kRegisterAbandoned);
  EXPECT_TRUE(result.frames.empty());
  EXPECT_EQ(testing::number(db, "SELECT COUNT(*) FROM users"), 1);
}

TEST(UserModeBits, EightBitsAreRebuiltFromTheAccountView) {
  SessionAccountView view;
  view.identity.muzzled = true;
  view.identity.kill_notice_off = true;
  view.identity.friend_notice_off = true;
  EXPECT_EQ(compose_user_mode_bits(0xFFFF'FFFF, view, true),
            (0xFFFF'FFFFu & ~0x1004'860Bu) | 0x1 | 0x200 | 0x1000'0000 | 0x40000);
  EXPECT_EQ(compose_user_mode_bits(0x4, SessionAccountView{}, false), 0x4U);
}

} // namespace
} // namespace kestrum
