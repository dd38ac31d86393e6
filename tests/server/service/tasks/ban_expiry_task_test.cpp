// The minute task of ban expiry and link statistics: what the linked servers are told,
// and that a failing half never stops the other.

#include "service/tasks/ban_expiry_task.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/access/ban_store.hpp"
#include "persistence/access/ban_times.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"

namespace kestrum {
namespace ban_expiry_task_test {
namespace {

constexpr std::int64_t kBanNow = 1'700'000'000;

// A tick runs both halves of the task against one runtime: `sent` collects the statistics
// payloads, and `answer` decides what the link side reports back.
struct BanTaskRoom {
  RegistryHarness harness;
  testing::OutboxLogins logins{harness};
  std::shared_ptr<SessionRuntime> runtime = std::make_shared<SessionRuntime>();
  boost::asio::io_context io;
  BlockingPool pool{2};
  std::vector<std::string> sent;
  // Three outcomes are possible: a result, an error, or nullopt for the case without a link
  // runtime.
  std::optional<LinkRelayResult> answer = LinkRelayResult{};
  BanExpiryTaskInputs inputs;

  explicit BanTaskRoom(const Database& database) {
    runtime->registry = harness.registry;
    runtime->max_payload = 2048;
    runtime->language = ProtocolLanguage::English;
    runtime->server_name = "nap.example";
    // The session limit becomes the fourth figure of the payload, hence the 500 in the
    // expectations below.
    runtime->session_limit = std::make_shared<std::atomic<std::uint64_t>>(500);
    testing::install_login_authority(*runtime, pool, database);
    inputs.runtime = runtime;
    inputs.pool = &pool;
    inputs.clock = [] { return kBanNow; };
    // The payload is recorded before the answer is given, so a send that reports an error still
    // counts as attempted.
    inputs.send_link_stats = [this](std::string payload) {
      sent.push_back(std::move(payload));
      return answer_now(answer);
    };
  }

  // The answer is passed by value and lives in the coroutine frame, so changing the member later
  // does not alter a reply already under way.
  static boost::asio::awaitable<std::optional<LinkRelayResult>>
  answer_now(std::optional<LinkRelayResult> answer) {
    co_return answer;
  }

  void tick() {
    testing::run_coro(io, [this] { return expire_bans_and_send_link_stats(inputs); });
  }
};

TEST(BanExpiryTask, LinkStatisticsPayload) {
  struct Case {
    std::uint64_t users, files, bytes, capacity;
    bool flag;
    std::string payload;
  };
  // The figures are users, files, bytes, capacity and flag. Only the capacity is capped at
  // 2147483647: 5000000000 is cut down to it, while 3221225472 bytes pass unchanged. The last case
  // shows that the cap itself is still a valid value.
  const Case cases[] = {
      {3, 0, 0, 500, false, "3 0 0 500 0"},
      {1, 20, 3221225472, 5000000000, true, "1 20 3221225472 2147483647 1"},
      {0, 0, 0, 2147483647, false, "0 0 0 2147483647 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_stats_payload(c.users, c.files, c.bytes, c.capacity, c.flag), c.payload);
  }
}

TEST(BanExpiryTask, ATickRemovesExpiredBansAndSendsTheFigures) {
  testing::AccountDatabase accounts;
  NewBan ban;
  ban.id = std::string(16, 'a');
  ban.username = "late";
  ban.admin = "alice";
  ban.reason = "spam";
  // The ban began 120 seconds before the clock, which gives the "0h 2m 0s" of the notice. The time
  // is measured up to the tick, not up to the expiry a second earlier, which would give 119
  // seconds.
  ban.banned_at = kBanNow - 120;
  ban.banned_at_utc = format_utc_timestamp(ban.banned_at).value();
  // One second in the past is enough for the ban to count as expired.
  ban.expires_at = kBanNow - 1;
  ban.expires_at_utc = format_utc_timestamp(*ban.expires_at).value();
  ASSERT_TRUE(insert_ban(accounts.database(), ban));

  BanTaskRoom room(accounts.database());
  // This account logs in twice, and its two sessions count as one user. With the plain user that
  // makes the first figure 2, not 3.
  const SessionHandle moderator = room.logins.login(
      {.name = "mod", .level = UserLevel::Moderator, .account = test_account(1)});
  (void)room.logins.login({.name = "mod", .level = UserLevel::Moderator, .account = test_account(1)});
  (void)room.logins.login({.name = "user"});
  // A limit above the cap, to show that the tick applies the same cut as the payload function.
  room.runtime->session_limit->store(5'000'000'000);
  room.tick();
  // The ban names a user and no host, and the notice shows it as "late!*".
  EXPECT_EQ(room.logins.messages(moderator),
            (std::vector<std::vector<testing::DecodedFrame>>{
                {{404, "nap.example removed ban on late!* (spam): expired after 0h 2m 0s"}}}));
  // Two distinct users, no share catalogue.
  EXPECT_EQ(room.sent, std::vector<std::string>{"2 0 0 2147483647 0"});
}

// The fifth figure tells the linked servers whether this server's share storage is out
// of service (they then send it no redirected clients).
TEST(BanExpiryTask, TheFlagFollowsTheShareStorageHealth) {
  testing::AccountDatabase accounts;
  BanTaskRoom room(accounts.database());
  // An empty state means healthy storage. The last three cases share this one watch, so each must
  // set its own state before the tick.
  const auto health = std::make_shared<WatchValue<ShareStorageState>>(std::nullopt);
  struct Case {
    const char* name;
    std::shared_ptr<const WatchValue<ShareStorageState>> watch;
    ShareStorageState state;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"no watch", nullptr, std::nullopt, "0 0 0 500 0"},
      {"healthy", health, std::nullopt, "0 0 0 500 0"},
      {"failed", health, ShareStorageErrorKind::Io, "0 0 0 500 1"},
      {"failed otherwise", health, ShareStorageErrorKind::Integrity, "0 0 0 500 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the case without a watch this changes nothing, because its flag is built from the null
    // pointer.
    health->set(c.state);
    room.inputs.local_state_flag = share_storage_failed_flag(c.watch);
    // Cleared so that the comparison covers a single tick.
    room.sent.clear();
    room.tick();
    EXPECT_EQ(room.sent, std::vector<std::string>{c.payload});
  }
}

TEST(BanExpiryTask, FailuresAndMissingLinks) {
  const testing::ScratchDir dir;
  // The directory "missing" is not created here, so the database file cannot be opened and the
  // removal half fails on every tick.
  BanTaskRoom room(Database::without_migration(dir.file("missing") / "main.sqlite"));
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });

  // A failed removal still lets the statistics go.
  room.tick();
  EXPECT_EQ(room.sent, std::vector<std::string>{"0 0 0 500 0"});

  // The statistics are still handed over; the error comes back as the answer and is written by its
  // name.
  room.answer = std::unexpected(LinkBroadcastError::PayloadTooLarge);
  room.tick();
  // No link runtime: nothing sent, nothing written beyond the removal's own line.
  room.answer = std::nullopt;
  room.tick();
  // Three ticks give one, two and one lines. In the second tick the removal's line comes first, so
  // the removal runs before the statistics.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "OPENNAP_BAN_EXPIRY_DEGRADED persistence\n",
                       "OPENNAP_BAN_EXPIRY_DEGRADED persistence\n",
                       "KESTRUM_LINK_STATS_DEGRADED error=PayloadTooLarge\n",
                       "OPENNAP_BAN_EXPIRY_DEGRADED persistence\n",
                   }));
}

} // namespace
} // namespace ban_expiry_task_test
} // namespace kestrum
