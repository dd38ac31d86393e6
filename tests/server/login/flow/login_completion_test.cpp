#include "login/flow/login_completion.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "links/link_runtime.hpp"
#include "links/session_hooks.hpp"
#include "observability/counters.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/settings_control_fixture.hpp"
#include "server/support/stub_point_store.hpp"
#include "settings/operator_notice.hpp"
#include "texts/user_level_names.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;

DecodedFrame notice(std::string text) { return {404, std::move(text)}; }

// Everything the completion does that leaves a trace, in order.
struct Trace {
  std::vector<std::string> events;
};

class RecordingLinkHook final : public LinkHook {
public:
  explicit RecordingLinkHook(Trace& trace) : trace_(trace) {}
  void queue_user_update(std::string_view) override {}
  void sync_user(std::string_view) override {}
  boost::asio::awaitable<bool> remote_wallop(std::uint8_t category, std::string text) override {
    trace_.events.push_back("wallop " + std::to_string(category) + " " + text);
    co_return true;
  }

private:
  Trace& trace_;
};

class RecordingHooks final : public LoginCompletionHooks {
public:
  explicit RecordingHooks(Trace& trace) : trace_(trace) {}
  boost::asio::awaitable<void> start_data_port_probe(const SessionRuntime&,
                                                     const AcceptedLogin& login) override {
    trace_.events.push_back("probe " + login.user_name);
    co_return;
  }
  boost::asio::awaitable<void> apply_login_claims(const SessionRuntime&,
                                                  const AcceptedLogin& login) override {
    trace_.events.push_back("claims " + login.user_name);
    co_return;
  }

private:
  Trace& trace_;
};

// Settings read afresh from `stored` on every load, each login floor recorded.
class FakePointStore final : public testing::StubPointStore {
public:
  PointSettings stored;
  std::int64_t stored_balance = 3;
  mutable std::vector<std::pair<std::string, std::int64_t>> floors;

  std::expected<std::optional<PointSettings>, PointError> load_settings() const override {
    return stored;
  }
  std::expected<std::int64_t, PointError> apply_login_floor(std::string_view account,
                                                            std::int64_t floor) const override {
    floors.emplace_back(std::string(account), floor);
    return std::max(stored_balance, floor);
  }
};

class LoginCompletionTest : public ::testing::Test {
protected:
  LoginCompletionTest() {
    testing::set_up_event_runtime(runtime, harness.registry, {.server_name = "srv"});
    runtime.level_names = UserLevelNames::with_defaults();
    testing::install_login_authority(runtime, pool, db.database());
    runtime.activity = std::make_shared<ActivityHistory>();
    install_user_update_hook(runtime, link_hook);
    points->stored.enabled = true;
    points->stored.initial_grant = 25;
    runtime.point_store = points;
  }

  SessionHandle login(const TestLogin& login, bool cloaked = false, bool utf8 = true) {
    const SessionHandle handle = logins.login(login, utf8);
    if (cloaked) {
      SessionRegistryTestAccess::edit(*harness.registry, handle,
                                      [](SessionEntry& entry) { entry.record->identity.cloaked = true; });
    }
    return handle;
  }

  AcceptedLogin accepted(const SessionHandle& handle, std::string name, std::uint8_t level,
                         std::optional<std::string> account) {
    AcceptedLogin out;
    out.session = handle;
    out.user_name = std::move(name);
    out.level = level;
    out.account_name = std::move(account);
    out.address = test_address("198.51.100.7");
    out.client_software = "client 1.0";
    return out;
  }

  void complete(AcceptedLogin login) {
    testing::run_coro(io, [&]() { return complete_login(runtime, std::move(login), hooks); });
  }

  // The frames of every message queued to the session, flattened, message by message.
  std::vector<std::vector<DecodedFrame>> messages(const SessionHandle& handle) {
    return logins.messages(handle);
  }

  testing::AccountDatabase db;
  boost::asio::io_context io;
  BlockingPool pool{4};
  RegistryHarness harness;
  testing::OutboxLogins logins{harness};
  Trace trace;
  RecordingHooks hooks{trace};
  std::shared_ptr<RecordingLinkHook> link_hook = std::make_shared<RecordingLinkHook>(trace);
  std::shared_ptr<FakePointStore> points = std::make_shared<FakePointStore>();
  SessionRuntime runtime;
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
};

TEST_F(LoginCompletionTest, UnregisteredUserGetsNoNoticesAndCausesNone) {
  const SessionHandle op = login({.name = "op", .level = UserLevel::Admin});
  const SessionHandle user = login({.name = "guest"});
  AcceptedLogin accepted_login = accepted(user, "guest", 1, std::nullopt);
  accepted_login.accepted_line.emplace("KESTRUM_LOGIN_ACCEPTED");
  accepted_login.accepted_line->field("user", "guest");
  accepted_login.record_client_software = true;
  complete(std::move(accepted_login));

  EXPECT_EQ(trace.events, (std::vector<std::string>{"probe guest", "claims guest"}));
  EXPECT_TRUE(messages(user).empty());
  EXPECT_TRUE(messages(op).empty());
  EXPECT_TRUE(points->floors.empty());
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_LOGIN_ACCEPTED user=guest\n"});
  EXPECT_EQ(runtime.activity->local_users_peak.load(), 2U);

  const auto stats = testing::run_coro(io, [&]() {
    return runtime.login_authority->client_software_stats();
  });
  ASSERT_TRUE(stats.has_value());
  ASSERT_EQ(stats->size(), 1U);
}

TEST_F(LoginCompletionTest, CloakedUserOfLevelOneIsToldAndTellsTheOperators) {
  const SessionHandle op = login({.name = "op", .level = UserLevel::Admin});
  const SessionHandle user = login({.name = "guest"}, true);
  complete(accepted(user, "guest", 1, std::nullopt));

  EXPECT_EQ(messages(user),
            (std::vector<std::vector<DecodedFrame>>{{notice("You are now cloaked.")}}));
  EXPECT_EQ(messages(op), (std::vector<std::vector<DecodedFrame>>{{notice("guest has cloaked")}}));
  EXPECT_EQ(trace.events, (std::vector<std::string>{"probe guest", "claims guest",
                                                    "wallop 11 guest has cloaked"}));
}

TEST_F(LoginCompletionTest, OnlyTheFirstTerminalOfAUserCountsAsALogin) {
  runtime.activity = std::make_shared<ActivityHistory>();
  const SessionHandle first = login({.name = "twice", .account = test_account(1)});
  complete(accepted(first, "twice", 1, std::nullopt));
  const SessionHandle second =
      login({.name = "twice", .account = test_account(1), .address = "198.51.100.8"});
  complete(accepted(second, "twice", 1, std::nullopt));
  // A terminal gone before the count cannot be told apart from a first one: it counts.
  complete(accepted(SessionHandle{test_session_id(999), 1}, "gone", 1, std::nullopt));

  EXPECT_EQ(runtime.activity->logins.current(), 2U);
  EXPECT_EQ(runtime.activity->local_users_peak.load(), 1U);
}

TEST_F(LoginCompletionTest, RegisteredCloakedModeratorInOrder) {
  const SessionHandle op = login({.name = "op", .level = UserLevel::Admin});
  const SessionHandle mod = login({.name = "Mod", .level = UserLevel::Moderator}, true);
  AcceptedLogin accepted_login = accepted(mod, "Mod", 2, "Mod");
  accepted_login.friend_account = true;
  complete(std::move(accepted_login));

  // A friend operator is told of its own login like any other; then its own notices
  // arrive as one message: level, cloak, balance.
  EXPECT_EQ(messages(mod), (std::vector<std::vector<DecodedFrame>>{
                               {notice("Friend Mod (client 1.0, 198.51.100.7) has logged in.")},
                               {notice("Server srv set your user level to Moderator (2)."),
                                notice("You are now cloaked."), notice("Current points:  25 point")}}));
  // The other operator: friend login, level notice, cloak notice.
  EXPECT_EQ(messages(op),
            (std::vector<std::vector<DecodedFrame>>{
                {notice("Friend Mod (client 1.0, 198.51.100.7) has logged in.")},
                {notice("srv set Mod to level 2 (Moderator)")},
                {notice("Mod has cloaked")}}));
  EXPECT_EQ(trace.events, (std::vector<std::string>{"probe Mod", "claims Mod",
                                                    "wallop 7 srv set Mod to level 2 (Moderator)",
                                                    "wallop 11 Mod has cloaked"}));
  EXPECT_EQ(points->floors, (std::vector<std::pair<std::string, std::int64_t>>{{"Mod", 25}}));
  EXPECT_TRUE(lines.empty());
}

// An administrator's own notices are its level alone, whichever blocked-file allowances
// are off.
TEST_F(LoginCompletionTest, AnAdministratorIsToldItsLevelOnly) {
  const auto control = testing::default_settings_control(db.database(), "srv.example");
  runtime.settings_control = control;
  struct Row {
    const char* name;
    UserLevel level;
    bool users_allowed;
    bool mods_allowed;
    std::string own;
  };
  const std::vector<Row> rows = {
      {"admin, both off", UserLevel::Admin, false, false, "Server srv set your user level to Admin (3)."},
      {"admin, users may", UserLevel::Admin, true, false, "Server srv set your user level to Admin (3)."},
      {"elite, both off", UserLevel::Elite, false, false, "Server srv set your user level to Elite (4)."},
      {"moderator, both off", UserLevel::Moderator, false, false,
       "Server srv set your user level to Moderator (2)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::set_blocked_share_allowances(*control, row.users_allowed, row.mods_allowed);
    const std::string name = std::string("op") + std::to_string(&row - rows.data());
    const SessionHandle op = login({.name = name, .level = row.level});
    complete(accepted(op, name, user_level_number(row.level), std::nullopt));
    EXPECT_EQ(messages(op), (std::vector<std::vector<DecodedFrame>>{{notice(row.own)}}));
  }
}

TEST_F(LoginCompletionTest, LeechLoginTellsLeechSubscribersOnly) {
  const SessionHandle watching = login({.name = "watching", .level = UserLevel::Moderator});
  const SessionHandle muted =
      login({.name = "muted", .level = UserLevel::Admin, .mode_mask = 0x4000000});
  const SessionHandle leech = login({.name = "leech", .level = UserLevel::Leech});
  complete(accepted(leech, "leech", 0, std::nullopt));

  EXPECT_TRUE(messages(leech).empty());
  EXPECT_EQ(messages(watching), (std::vector<std::vector<DecodedFrame>>{
                                    {notice("srv set leech to level 0 (Leech)")}}));
  EXPECT_TRUE(messages(muted).empty());
  EXPECT_EQ(trace.events.back(), "wallop 22 srv set leech to level 0 (Leech)");
}

TEST_F(LoginCompletionTest, NoticeWithoutRecipientsIsStillRelayed) {
  const SessionHandle mod = login({.name = "solo", .level = UserLevel::Moderator});
  complete(accepted(mod, "solo", 2, std::nullopt));
  EXPECT_EQ(messages(mod), (std::vector<std::vector<DecodedFrame>>{
                               {notice("Server srv set your user level to Moderator (2).")}}));
  EXPECT_EQ(trace.events.back(), "wallop 7 srv set solo to level 2 (Moderator)");
}

TEST_F(LoginCompletionTest, PointsDisabledStillAppliesTheFloor) {
  points->stored.enabled = false;
  const SessionHandle user = login({.name = "saver"});
  complete(accepted(user, "saver", 1, "saver"));
  EXPECT_EQ(points->floors, (std::vector<std::pair<std::string, std::int64_t>>{{"saver", 25}}));
  EXPECT_TRUE(messages(user).empty());
}

TEST_F(LoginCompletionTest, NameWithoutCp932FormLosesOnlyTheStrictNotices) {
  const std::string name = "mod\xF0\x9F\x98\x80";
  const SessionHandle mod = login({.name = name, .level = UserLevel::Moderator}, true, false);
  // Both strict notices carry no name, so they still encode; the level notice is lossy.
  complete(accepted(mod, name, 2, name));
  const auto got = messages(mod);
  ASSERT_EQ(got.size(), 1U);
  ASSERT_EQ(got[0].size(), 3U);
  EXPECT_EQ(got[0][0], notice("Server srv set your user level to Moderator (2)."));
}

TEST_F(LoginCompletionTest, SessionGoneBeforeNoticesProducesNothing) {
  const SessionHandle op = login({.name = "op", .level = UserLevel::Admin});
  const SessionHandle gone{test_session_id(999), 1};
  const auto own = testing::run_coro(io, [&]() { return notify_login_state(runtime, gone); });
  EXPECT_TRUE(own.empty());
  EXPECT_TRUE(messages(op).empty());
  EXPECT_TRUE(trace.events.empty());
}

TEST_F(LoginCompletionTest, BackgroundRequestRunsAsSessionTaskWithARuntimeClone) {
  const SessionHandle user = login({.name = "bg"});
  AcceptedLogin accepted_login = accepted(user, "bg", 1, std::nullopt);
  std::optional<std::pair<SessionHandle, std::string>> ran;
  accepted_login.background_request = [&ran](SessionRuntime clone,
                                             SessionHandle session) -> boost::asio::awaitable<void> {
    ran.emplace(session, clone.server_name);
    co_return;
  };
  complete(std::move(accepted_login));
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->first, user);
  EXPECT_EQ(ran->second, "srv");
}

TEST(FriendLoginNotice, TextAndFields) {
  SessionRuntime runtime;
  runtime.server_name = "srv";
  runtime.language = ProtocolLanguage::English;
  EXPECT_FALSE(build_friend_login_notice(false, runtime, "pal", "sw", test_address("10.0.0.1")));

  struct Case {
    std::string software;
    std::vector<std::pair<std::uint8_t, std::string>> fields;
  };
  const Case cases[] = {
      {"WinMX 3.54", {{notice_field_id(NoticeField::Client), "WinMX 3.54"},
                     {notice_field_id(NoticeField::Ip), "2001:db8::1"}}},
      {"   ", {{notice_field_id(NoticeField::Ip), "2001:db8::1"}}},
  };
  for (const auto& c : cases) {
    const auto built =
        build_friend_login_notice(true, runtime, "pal", c.software, test_address("2001:db8::1"));
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->first, "Friend pal (" + c.software + ", 2001:db8::1) has logged in.");
    EXPECT_EQ(built->second.kind, 21);
    EXPECT_EQ(built->second.self_action, 0);
    EXPECT_EQ(built->second.actor, "srv");
    EXPECT_EQ(built->second.target, "pal");
    EXPECT_EQ(built->second.fields, c.fields);
  }
}

} // namespace
} // namespace kestrum
