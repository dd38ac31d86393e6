// The ban messages of linked servers against a scratch main database: what is stored,
// what is refused, and the operators' notice of a new timed ban.

#include "commands/linked_ban_commands.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "core/unix_time.hpp"
#include "persistence/access/ban_store.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

class LinkedBanTest : public ::testing::Test {
protected:
  LinkedBanTest() {
    testing::install_login_authority(runtime, pool, accounts.database());
    testing::set_up_event_runtime(runtime, harness.registry,
                                  {.max_payload = 65535, .server_name = "nap.example"});
    moderator = logins.login({.name = "mod", .level = UserLevel::Moderator});
  }

  bool apply(std::uint16_t type, std::string payload) {
    return testing::run_coro(io, [&] { return apply_linked_ban(runtime, type, payload); });
  }
  std::optional<BanRecord> ban(std::string_view target) {
    return find_ban(accounts.database(), target).value();
  }

  testing::AccountDatabase accounts;
  boost::asio::io_context io;
  BlockingPool pool{2};
  RegistryHarness harness;
  testing::OutboxLogins logins{harness};
  SessionRuntime runtime;
  SessionHandle moderator;
  const std::int64_t now = static_cast<std::int64_t>(unix_now().value());
};

TEST_F(LinkedBanTest, RecordedBansKeepTheirTimesAndRunOutBansAreNotStored) {
  const std::string later = std::to_string(now + 3600);
  struct Case {
    const char* what;
    std::string payload;
    bool answer;
    bool stored;
  };
  const Case cases[] = {
      {"a ban that never expires", "never!* admin 100 0 too many", true, true},
      {"a plus sign before the digits", "plus!* admin +100 +" + later + " r", true, true},
      {"an expiry in the past", "past!* admin 100 200 r", true, false},
      {"banned-at 0", "zero!* admin 0 " + later + " r", true, false},
      {"a letter in a number", "letter!* admin 1x 0 r", false, false},
      {"a lone plus sign", "lone!* admin + 0 r", false, false},
      {"a lone minus sign", "minus!* admin 100 - r", false, false},
      {"three words", "short!* admin 100", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(apply(8021, c.payload), c.answer);
    const std::string target = c.payload.substr(0, c.payload.find(' '));
    EXPECT_EQ(ban(target).has_value(), c.stored);
  }
  const std::optional<BanRecord> never = ban("never!*");
  ASSERT_TRUE(never);
  EXPECT_EQ(never->admin, "admin");
  EXPECT_EQ(never->banned_at, 100);
  EXPECT_EQ(never->expires_at, 0);
  EXPECT_EQ(never->reason, "too many");
  EXPECT_TRUE(apply(8021, "never!* other 100 0 again")) << "an existing ban counts as done";
  EXPECT_TRUE(logins.messages(moderator).empty()) << "a recorded ban tells nobody";
}

TEST_F(LinkedBanTest, ATimedBanIsStoredOnceAndTellsTheOperatorsOnce) {
  EXPECT_TRUE(apply(8022, "bob!* hub.example 3600 flooding"));
  EXPECT_TRUE(apply(8022, "bob!* hub.example 3600 flooding"));
  const std::optional<BanRecord> stored = ban("bob!*");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->admin, "server: hub.example");
  EXPECT_EQ(stored->expires_at - stored->banned_at, 3600);
  const auto notices = logins.messages(moderator);
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0][0].payload.find("<server hub.example> banned bob!* for"), 0U)
      << notices[0][0].payload;

  for (const char* duration : {"0", "-5", "soon"}) {
    SCOPED_TRACE(duration);
    EXPECT_TRUE(apply(8022, std::string("eve!* hub.example ") + duration + " r"));
    EXPECT_FALSE(ban("eve!*"));
  }
  EXPECT_FALSE(apply(8022, "eve!* hub.example 60"));

  runtime.linked_ban_notice->store(false);
  EXPECT_TRUE(apply(8022, "carol!* hub.example 60 r"));
  EXPECT_TRUE(ban("carol!*"));
  EXPECT_TRUE(logins.messages(moderator).empty());
}

TEST_F(LinkedBanTest, AnAttemptIsRecordedOnTheMatchingBan) {
  ASSERT_TRUE(apply(8022, "*!10.0.0.* hub.example 3600 r"));
  EXPECT_TRUE(apply(8030, "dave 10.0.0.7"));
  EXPECT_TRUE(apply(8030, "erin 192.168.1.1")) << "no ban applies: nothing to record";
  EXPECT_EQ(ban("*!10.0.0.*")->tries, 1);
  EXPECT_FALSE(apply(8030, "dave"));
  EXPECT_FALSE(apply(8116, "dave 10.0.0.7"));
}

} // namespace
} // namespace kestrum
