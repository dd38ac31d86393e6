// The statistics queries: 214's totals and their limits, who may read 10115 and how it
// reads without counters, and the client version list in both forms.

#include "server_queries/server_statistics_events.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "observability/counters.hpp"

#include "server/server_queries/server_query_fixture.hpp"

namespace kestrum {
namespace {

using testing::Frames;

// Covers three queries that draw on different sources: 214 adds the directory's totals to the
// local users, 10115 needs a moderator and describes the whole server, and 10118 lists what the
// login authority has recorded. The totals and version queries run without a session, the usage
// query with one. A note such as "#chat" stands for the route and adds or switches to 403 notices.
class ServerStatisticsTest : public testing::ServerQueryTest {
protected:
  testing::EventReplyRun stats() {
    return run(run_server_stats_event, SessionEventKind::ServerStats, {std::nullopt, 214, ""});
  }
  testing::EventReplyRun usage(const SessionHandle& who, std::optional<std::string> note = {}) {
    return run(testing::run_bound_operation, SessionEventKind::UsageStats,
               {who, 10115, "", true, std::move(note)});
  }
  testing::EventReplyRun versions(bool utf8, std::optional<std::string> note = {}) {
    return run(run_client_version_stats_event, SessionEventKind::ClientVersionStats,
               {std::nullopt, 10118, "", utf8, std::move(note)});
  }
  // The sixteen fields of a usage line.
  static std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound includes line.size(), so an empty line gives one empty field and a trailing space
    // gives an empty last one.
    while (start <= line.size()) {
      const std::size_t space = line.find(' ', start);
      // For the last field space is npos; the length is then far too large and substr cuts it at
      // the end of the line. "a b" gives "a" from position 0 and "b" from position 2.
      out.push_back(line.substr(start, space - start));
      // Leaving here matters: npos + 1 wraps to 0 and the loop would start over without end.
      if (space == std::string::npos) {
        break;
      }
      start = space + 1;
    }
    return out;
  }
};

TEST_F(ServerStatisticsTest, ServerStatsReadTheNetworkTotals) {
  (void)outboxes.login({.name = "alice"});
  (void)outboxes.login({.name = "bob"});
  // Without links: the local users and two zeros.
  EXPECT_EQ(stats().frames, (Frames{{214, "2 0 0"}}));

  struct Case {
    LinkShareTotals linked;
    std::string expected;
  };
  // Two local users and 3 linked ones make 5. Bytes are shown in whole units of 2^30, rounded
  // down, so one byte less than 2^30 still reads 0. In the last case 4294967295 + 2 would wrap to
  // 1 in 32 bits; the answer stops at 2147483647 instead.
  const Case cases[] = {
      {{3, 40, (std::uint64_t{1} << 30) - 1, 0}, "5 40 0"},
      {{3, 40, std::uint64_t{1} << 30, 0}, "5 40 1"},
      {{3, 40, std::uint64_t{5} << 30, 0}, "5 40 5"},
      // Users and files saturate instead of wrapping.
      {{4294967295U, 4294967295U, 0, 0}, "2147483647 2147483647 0"},
  };
  for (const Case& c : cases) {
    // The directory is asked anew for each query, so changing the totals is enough.
    directory->totals = c.linked;
    EXPECT_EQ(stats().frames, (Frames{{214, c.expected}})) << c.expected;
  }
  EXPECT_EQ(runtime.activity, nullptr); // no activity counters: no peaks to raise
}

TEST_F(ServerStatisticsTest, ServerStatsRaiseThePeaks) {
  runtime.activity = std::make_shared<ActivityHistory>();
  (void)outboxes.login({.name = "alice"});
  // One local user and 2 linked ones give the peak of 3. The byte peak keeps all 900 bytes,
  // although the 214 answer rounds them down to 0.
  directory->totals = {2, 7, 900, 0};
  (void)stats();
  EXPECT_EQ(runtime.activity->network_users_peak.load(), 3U);
  EXPECT_EQ(runtime.activity->network_files_peak.load(), 7U);
  EXPECT_EQ(runtime.activity->network_shared_bytes_peak.load(), 900U);
}

TEST_F(ServerStatisticsTest, UsageStatsAreForModerators) {
  const SessionHandle leech = outboxes.login({.name = "leech", .level = UserLevel::Leech});
  // Also below moderator, but with this mode mask the refusal sends no frame.
  const SessionHandle quiet = outboxes.login(
      {.name = "quiet", .level = UserLevel::User, .mode_mask = protocol::kUserModeError});
  EXPECT_EQ(usage(leech).frames, (Frames{{404, "permission denied"}}));
  // A refusal is a plain 404 even through a route.
  EXPECT_EQ(usage(leech, "#chat").frames, (Frames{{404, "permission denied"}}));
  EXPECT_EQ(usage(quiet).frames, Frames{});
  const SessionHandle gone = outboxes.login({.name = "gone", .level = UserLevel::Admin});
  ASSERT_TRUE(reg().end_session(gone, false).has_value());
  // An ended session gets an empty frame list here, even though its level would have been high
  // enough.
  EXPECT_EQ(usage(gone).frames, Frames{});
}

TEST_F(ServerStatisticsTest, UsageStatsWithoutCountersOrLinks) {
  runtime.started_at = std::chrono::steady_clock::now();
  runtime.started_at_unix = 1700000000;
  const SessionHandle mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
  (void)outboxes.login({.name = "other"});
  db.add_account(4, "Present");
  // Only a.example has an empty via and counts as directly linked; b.example is reached through
  // it, so field 1 is "1" and not "2".
  links->servers = {{.name = "a.example", .via = ""}, {.name = "b.example", .via = "a.example"}};
  install_links();

  const auto plain = usage(mod).frames;
  // Stops the test before the first frame is indexed, which needs an answer with a frame in it.
  ASSERT_TRUE(plain && plain->size() == 1);
  EXPECT_EQ((*plain)[0].type, 10115);
  const std::vector<std::string> line = fields((*plain)[0].payload);
  // Guards the indexes below. Fields 3 to 5, 7 and 8 are not compared.
  ASSERT_EQ(line.size(), 16U);
  EXPECT_EQ(line[0], "2");          // local users
  EXPECT_EQ(line[1], "1");          // directly linked servers
  EXPECT_EQ(line[2], "2");          // total users
  EXPECT_EQ(line[6], "1700000000"); // start time
  EXPECT_EQ(line[9], "1");          // registered users present below Console
  // The last six fields: with no counters to read they are plain zeros, and the first three keep
  // their two decimals.
  EXPECT_EQ((std::vector<std::string>(line.begin() + 10, line.end())),
            (std::vector<std::string>{"0.00", "0.00", "0.00", "0", "0", "0"}));

  // Through a channel: the frame and a notice that starts with "stats: ".
  const auto routed = usage(mod, "#chat").frames;
  ASSERT_TRUE(routed && routed->size() == 2);
  EXPECT_EQ((*routed)[0].type, 10115);
  EXPECT_EQ((*routed)[1].type, 403);
  // rfind with position 0 can match only at the start, so this is a prefix check: users, direct
  // servers and total users are compared, the rest of the line is not.
  EXPECT_EQ((*routed)[1].payload.rfind("#chat Server stats: 2 1 2 ", 0), 0U) << (*routed)[1].payload;
}

TEST_F(ServerStatisticsTest, ClientVersionsFewestFirstWithTheCp932SkipAndTheNoticeForm) {
  // The number in each name is also how often it is recorded, which makes the order of the rows
  // easy to follow.
  for (const char* client : {"café 1", "nap 2", "nap 2", "lite 3", "lite 3", "lite 3"}) {
    runtime.login_authority->record_client_software(client);
  }
  // The fewest come first, and a 10118 frame with an empty payload closes the list.
  EXPECT_EQ(versions(true).frames, (Frames{{10118, "\"café 1\" 1"},
                                           {10118, "\"nap 2\" 2"},
                                           {10118, "\"lite 3\" 3"},
                                           {10118, ""}}));
  // CP932 cannot hold "é": the plain list skips the row, the notices write '?'.
  EXPECT_EQ(versions(false).frames,
            (Frames{{10118, "\"nap 2\" 2"}, {10118, "\"lite 3\" 3"}, {10118, ""}}));
  // The row that the plain list skipped is written here as "caf? 1", so the total is 3 and not 2.
  // The total line also takes the place of the empty closing frame.
  EXPECT_EQ(versions(false, "#chat").frames,
            (Frames{{403, "#chat Server Client Software usage statistics:"},
                    {403, "#chat Server Format: <number of users> <software name>"},
                    {403, "#chat Server 1        \t caf? 1"},
                    {403, "#chat Server 2        \t nap 2"},
                    {403, "#chat Server 3        \t lite 3"},
                    {403, "#chat Server Total: 3 items."}}));
}

} // namespace
} // namespace kestrum
