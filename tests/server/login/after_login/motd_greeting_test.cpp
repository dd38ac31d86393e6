/*
 * Checks how the message of the day is expanded, cut into frames and joined with the version,
 * server and contribution score lines. GreetingFixture supplies a MotdEnvironment whose sources
 * are fixed values or counting callbacks. build_motd_frames yields the text and score lines,
 * build_motd_reply puts the two welcome frames before them, and build_motd_request_reply first
 * looks the viewer up in the registry. Two tests near the end build the environment from a
 * SessionRuntime instead. Expected frames go through the same session encoding as the real ones,
 * so a test names its texts in UTF-8 whatever the session uses.
 */
#include "login/after_login/motd_greeting.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "observability/counters.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/motd_statistics_sample.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using testing::decode_frames;
using testing::DecodedFrame;

// Scores are given in bytes and shown in mebibytes, so 5 * kGiB appears as 5,120.
constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint16_t kLine = 621;

// A runtime side whose every source is known, counting the statistics and score calls.
struct GreetingFixture {
  std::string motd;
  bool settings_present = true;
  // Empty means the lookup worked but found no score, which leaves the line out. A score of 0 is
  // still shown.
  std::optional<std::int64_t> score;
  bool score_completes = true;
  int statistics_calls = 0;
  int score_calls = 0;
  std::vector<std::string> score_users;
  std::vector<std::string> lines;
  boost::asio::io_context io;

  // The callbacks capture this and read the fields when called, so a test may still change motd or
  // score after making the environment. The fixture must stay in place and outlive it.
  MotdEnvironment environment() {
    MotdEnvironment env;
    env.server_name = "nap.example";
    env.second_name = "alias";
    env.max_payload = 65535;
    env.language = ProtocolLanguage::English;
    env.console_name = "Admin";
    env.level_names[2] = "Mod";
    env.live_settings = [this]() -> std::optional<MotdSettingsView> {
      if (!settings_present) {
        // Without settings there is no text to expand, but the welcome and score lines do not
        // depend on it.
        return std::nullopt;
      }
      return MotdSettingsView{motd, {"10", "100", "5000"}};
    };
    env.server_statistics = [this]() -> boost::asio::awaitable<MotdServerStatistics> {
      ++statistics_calls;
      co_return testing::sample_motd_statistics();
    };
    env.activity_totals = [] { return MotdActivityTotals{77, 1234, 1234567}; };
    env.process_memory = []() -> std::optional<std::uint64_t> { return 987654321; };
    env.contribution_score =
        [this](std::string user) -> boost::asio::awaitable<ContributionScoreOutcome> {
      // Counted before the outcome is chosen, so a failed lookup counts as a call too.
      ++score_calls;
      score_users.push_back(user);
      if (!score_completes) {
        // The error side stands for a job that did not finish, which gets logged. An empty score
        // on the success side does not.
        co_return std::unexpected(std::string("task cancelled"));
      }
      co_return score;
    };
    return env;
  }

  // Moderator is level 2, the one index environment() renames, so $level$ gives "Mod" and
  // $levelnum$ gives "2".
  static MotdViewer viewer() {
    return {.user = "alice",
            .level = UserLevel::Moderator,
            .client = "WinMX 3.54",
            .link_speed = 7,
            .utf8 = true,
            .user_mode = 0};
  }

  static SessionLogContext log_context() { return {"alice", "203.0.113.9"}; }

  // Holds the log context and the sink for the whole run, as the coroutine works with a reference
  // to the context. Captured lines keep their final line feed, so the expected ones end in \n.
  std::vector<DecodedFrame> motd_frames(const MotdEnvironment& env, const MotdViewer& who) {
    const SessionLogContext context = log_context();
    const ScopedDiagnosticSink sink([this](std::string_view line) { lines.emplace_back(line); });
    return decode_frames(
        testing::run_coro(io, [&] { return build_motd_frames(env, who, context); }));
  }
};

// Builds the frames a list of texts should turn into, in the same order, each encoded for a UTF-8
// or a CP932 session.
std::vector<DecodedFrame> lines_of(const std::vector<std::string>& texts, bool utf8) {
  std::vector<DecodedFrame> frames;
  for (const std::string& text : texts) {
    frames.push_back({kLine, protocol::encode_session_text(utf8, text)});
  }
  return frames;
}

// The _ex names group digits with dots, their plain forms do not; transfers, searches and the file
// averages are grouped as well. Averages drop the fraction: 9876543210 files / 40 users =
// 246913580.25 gives 246.913.580, and 3 GB / 12 local users gives 0.
TEST(MotdGreeting, EveryPlaceholderTakesItsValueFromTheRuntimeAndTheSession) {
  const std::vector<std::pair<std::string, std::string>> expected{
      {"user", "alice"},
      {"server", "nap.example"},
      {"level", "Mod"},
      {"levelnum", "2"},
      {"client", "WinMX 3.54"},
      {"speed", "Cable"},
      {"minshare", "10"},
      {"minsharesize", "100 MB"},
      {"maxshare", "5000"},
      {"maxusers", "1000"},
      {"maxusers_total", "5000"},
      {"version", std::string(server_version_string())},
      {"build", "20"},
      {"console", "Admin"},
      {"users", "40"},
      {"users_local", "12"},
      {"files", "9876543210"},
      {"files_local", "1234567"},
      {"files_ex", "9.876.543.210"},
      {"files_local_ex", "1.234.567"},
      {"gb", "5120"},
      {"gb_ex", "5.120"},
      {"gb_local", "3"},
      {"gb_local_ex", "3"},
      {"servers", "3"},
      {"connections", "77"},
      {"memory", "987654321"},
      {"memory_ex", "987.654.321"},
      {"avgfiles", "246.913.580"},
      {"avggig", "128"},
      {"avgfiles_local", "102.880"},
      {"avggig_local", "0"},
      {"transfers", "1.234"},
      {"searches", "1.234.567"},
  };
  GreetingFixture fixture;
  std::vector<std::string> rendered;
  for (const auto& [name, value] : expected) {
    // Each name gets a line of its own, so a wrong value shows up as one differing frame.
    fixture.motd += name + "=$" + name + "$\n";
    rendered.push_back(name + "=" + value);
  }
  const MotdEnvironment env = fixture.environment();
  EXPECT_EQ(fixture.motd_frames(env, GreetingFixture::viewer()), lines_of(rendered, true));
  // About twenty of these placeholders draw on the server statistics, yet one call has to serve
  // them.
  EXPECT_EQ(fixture.statistics_calls, 1);
  EXPECT_TRUE(fixture.lines.empty());
}

// A line feed ends a line, so the last one adds no empty line after it. A carriage return is
// dropped only directly before a line feed, and empty lines are kept and sent.
TEST(MotdGreeting, LinesAreCutAtLineFeedsAndCommentsAreLeftOut) {
  struct Case {
    std::string_view name;
    std::string motd;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"crlf-comment-empty", "a\r\n;hidden\r\n\r\nb\r\n", {"a", "", "b"}},
      {"no-final-line-feed", "a\nb", {"a", "b"}},
      {"only-a-line-feed", "\n", {""}},
      {"comment-after-expansion", "$user$\nx", {"x"}},
      {"semicolon-after-space", " ;kept\n;gone", {" ;kept"}},
      {"lone-carriage-return-kept", "a\rb\n", {"a\rb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GreetingFixture fixture;
    fixture.motd = c.motd;
    const MotdEnvironment env = fixture.environment();
    MotdViewer who = GreetingFixture::viewer();
    if (c.name == "comment-after-expansion") {
      // The semicolon arrives with the user name, so the comment check has to look at the expanded
      // line. "$user$" becomes ";alice" and is left out.
      who.user = ";alice";
    }
    EXPECT_EQ(fixture.motd_frames(env, who), lines_of(c.lines, true));
    EXPECT_EQ(fixture.statistics_calls, 0);
  }
}

// Gathering is put off until a placeholder needs it, and the result is then shared by all lines.
// "$users" without its closing dollar sign is plain text and triggers nothing, and $memory$ has
// its own source.
TEST(MotdGreeting, StatisticsAreGatheredOnlyForTheirPlaceholdersAndOnce) {
  struct Case {
    std::string motd;
    int calls;
  };
  for (const Case& c : {Case{"$users$ $files$ $servers$\n$gb$", 1}, Case{"$user$ $memory$", 0},
                        Case{"users $users", 0}, Case{"$avggig_local$", 1}}) {
    SCOPED_TRACE(c.motd);
    GreetingFixture fixture;
    fixture.motd = c.motd;
    const MotdEnvironment env = fixture.environment();
    (void)fixture.motd_frames(env, GreetingFixture::viewer());
    EXPECT_EQ(fixture.statistics_calls, c.calls);
  }
}

// The loss is limited to the one line: the lines around it still go out. The number in the log
// counts from 1, so the middle line is line=2.
TEST(MotdGreeting, ALineTheSessionCannotCarryIsDroppedAndLogged) {
  GreetingFixture fixture;
  fixture.motd = "first\nsmile \xF0\x9F\x98\x80\nthird";
  const MotdEnvironment env = fixture.environment();
  MotdViewer who = GreetingFixture::viewer();
  // The same text would fit a UTF-8 session; only the CP932 encoding makes the line fail.
  who.utf8 = false;
  EXPECT_EQ(fixture.motd_frames(env, who), lines_of({"first", "third"}, false));
  ASSERT_EQ(fixture.lines.size(), 1U);
  EXPECT_EQ(fixture.lines[0], "KESTRUM_MOTD_LINE_DROPPED user=alice ip=203.0.113.9 line=2 "
                              "error=text contains a character that CP932 cannot represent\n");
}

// Bytes are divided by 1,048,576 and cut toward zero, so one byte short of a mebibyte is 0 and
// -1,000 gives 0 without a sign. Japanese marks a negative value with ▲ in place of the minus.
TEST(MotdGreeting, ScoreLineShowsWholeMebibytes) {
  struct Case {
    std::int64_t bytes;
    ProtocolLanguage language;
    std::string text;
  };
  const std::vector<Case> cases{
      {0, ProtocolLanguage::English, "Contribution Score: 0"},
      {1'048'575, ProtocolLanguage::English, "Contribution Score: 0"},
      {5'368'709'120, ProtocolLanguage::English, "Contribution Score: 5,120"},
      {-3'145'728, ProtocolLanguage::English, "Contribution Score: -3"},
      {-1'000, ProtocolLanguage::English, "Contribution Score: 0"},
      {-3'145'728, ProtocolLanguage::Japanese, "貢献スコア: ▲3"},
      {INT64_MIN, ProtocolLanguage::English, "Contribution Score: -8,796,093,022,208"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_contribution_score(c.language, c.bytes), c.text) << c.bytes;
  }
}

// Three ways to end up without a score line. An unfinished job and a line that does not fit are
// logged; a server with no score source stays silent. The text lines are unaffected.
TEST(MotdGreeting, ScoreFailuresLeaveTheLineOut) {
  GreetingFixture incomplete;
  incomplete.motd = "hello";
  incomplete.score_completes = false;
  const MotdEnvironment env = incomplete.environment();
  EXPECT_EQ(incomplete.motd_frames(env, GreetingFixture::viewer()), lines_of({"hello"}, true));
  EXPECT_EQ(incomplete.lines,
            std::vector<std::string>{"KESTRUM_VWB_BACKUP_DEGRADED stage=motd-score "
                                     "error_id=join error=task cancelled\n"});

  // A score line longer than the frame limit.
  GreetingFixture too_long;
  too_long.score = 5 * static_cast<std::int64_t>(kGiB);
  MotdEnvironment small = too_long.environment();
  // "Contribution Score: 5,120" takes 25 bytes, more than the 10 allowed. The motd is empty here,
  // so dropping the score leaves no frames at all.
  small.max_payload = 10;
  EXPECT_TRUE(too_long.motd_frames(small, GreetingFixture::viewer()).empty());
  ASSERT_EQ(too_long.lines.size(), 1U);
  EXPECT_TRUE(too_long.lines[0].starts_with("KESTRUM_MOTD_LINE_DROPPED user=alice ip=203.0.113.9 "
                                            "line=contribution-score error="))
      << too_long.lines[0];

  // No backup-storage service: no score, nothing logged.
  GreetingFixture none;
  MotdEnvironment without = none.environment();
  // A null callback is a valid setting and has to be checked before the call.
  without.contribution_score = nullptr;
  none.motd = "hello";
  EXPECT_EQ(none.motd_frames(without, GreetingFixture::viewer()), lines_of({"hello"}, true));
  EXPECT_TRUE(none.lines.empty());
}

// The whole MOTD reply for a registered user (with a score) and an unregistered one
// (the score job finds nothing), in both languages and both encodings.
TEST(MotdGreeting, TheReplyListsEveryFrameInOrder) {
  struct Case {
    std::string_view name;
    bool registered;
    ProtocolLanguage language;
    bool utf8;
  };
  const std::vector<Case> cases{
      {"registered-en-utf8", true, ProtocolLanguage::English, true},
      {"registered-en-cp932", true, ProtocolLanguage::English, false},
      {"registered-ja-utf8", true, ProtocolLanguage::Japanese, true},
      {"registered-ja-cp932", true, ProtocolLanguage::Japanese, false},
      {"unregistered-en-utf8", false, ProtocolLanguage::English, true},
      {"unregistered-en-cp932", false, ProtocolLanguage::English, false},
      {"unregistered-ja-utf8", false, ProtocolLanguage::Japanese, true},
      {"unregistered-ja-cp932", false, ProtocolLanguage::Japanese, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GreetingFixture fixture;
    // The ";note" line must not show up in any of the replies, so the text accounts for exactly
    // one frame.
    fixture.motd = "ようこそ $user$ ($level$)\n;note\n";
    if (c.registered) {
      fixture.score = 5 * static_cast<std::int64_t>(kGiB);
    }
    MotdEnvironment env = fixture.environment();
    env.language = c.language;
    MotdViewer who = GreetingFixture::viewer();
    who.utf8 = c.utf8;
    // Only index 2 was renamed in the fixture, so the unregistered viewer's level shows under its
    // default name, "Leech".
    who.level = c.registered ? UserLevel::Moderator : UserLevel::Leech;
    const SessionLogContext context = GreetingFixture::log_context();
    auto greeting =
        testing::run_coro(fixture.io, [&] { return build_motd_reply(env, who, context); });

    // The second name differs from the server name and is therefore added in brackets. Language
    // does not touch these three frames; it changes only the score line.
    std::vector<DecodedFrame> expected{
        {kLine, "\tversion: " + std::string(server_version_string())},
        {kLine, "server: nap.example [alias]"},
        {kLine, protocol::encode_session_text(c.utf8, c.registered ? "ようこそ alice (Mod)"
                                                                   : "ようこそ alice (Leech)")},
    };
    if (c.registered) {
      const std::string score = c.language == ProtocolLanguage::English
                                    ? "Contribution Score: 5,120"
                                    : "貢献スコア: 5,120";
      expected.push_back({kLine, protocol::encode_session_text(c.utf8, score)});
    }
    EXPECT_EQ(decode_frames(greeting), expected);
    // The lookup is made once for either kind of user. Being unregistered shows only in its empty
    // result, not in a skipped call.
    EXPECT_EQ(fixture.score_users, std::vector<std::string>{"alice"});
  }
}

// The bit is tested before any work is done, so not even the welcome frames are built and the
// score is not looked up.
TEST(MotdGreeting, TheMotdBitGetsAnEmptyReply) {
  GreetingFixture fixture;
  fixture.motd = "hello";
  fixture.score = 1;
  const MotdEnvironment env = fixture.environment();
  MotdViewer who = GreetingFixture::viewer();
  // With 0x2 set as well, the mode has to be tested as a mask; comparing the whole value would
  // miss the bit.
  who.user_mode = protocol::kUserModeMotd | 0x2;
  const SessionLogContext context = GreetingFixture::log_context();

  auto reply = testing::run_coro(fixture.io, [&] { return build_motd_reply(env, who, context); });
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(fixture.score_calls, 0);
}

// The reply starts directly with the version frame. Missing settings remove the text line alone,
// and the frames around it keep their order.
TEST(MotdGreeting, AMotdRequestNeverRepeatsTheAcknowledgement) {
  struct Case {
    std::string_view name;
    bool settings_present;
    std::vector<std::string> lines;
  };
  for (const Case& c : {Case{"with-settings", true, {"hello alice", "Contribution Score: 0"}},
                        Case{"without-settings", false, {"Contribution Score: 0"}}}) {
    SCOPED_TRACE(c.name);
    GreetingFixture fixture;
    fixture.motd = "hello $user$";
    fixture.settings_present = c.settings_present;
    // 7 bytes is less than one mebibyte, so the line reads 0, but it is still sent because a score
    // exists.
    fixture.score = 7;
    const MotdEnvironment env = fixture.environment();
    const MotdViewer who = GreetingFixture::viewer();
    const SessionLogContext context = GreetingFixture::log_context();
    auto reply = testing::run_coro(fixture.io, [&] { return build_motd_reply(env, who, context); });
    std::vector<DecodedFrame> expected{
        {kLine, "\tversion: " + std::string(server_version_string())},
        {kLine, "server: nap.example [alias]"},
    };
    for (const DecodedFrame& line : lines_of(c.lines, true)) {
      expected.push_back(line);
    }
    EXPECT_EQ(decode_frames(reply), expected);
  }
}

// The line feed would break the server frame, so the reply ends before the text and the score. It
// is left empty rather than partial: the version frame is not sent alone either.
TEST(MotdGreeting, WelcomeFramesThatCannotBeBuiltEndTheGreeting) {
  GreetingFixture fixture;
  fixture.motd = "hello";
  MotdEnvironment env = fixture.environment();
  env.server_name = "bad\nname";
  const MotdViewer who = GreetingFixture::viewer();
  const SessionLogContext context = GreetingFixture::log_context();
  std::vector<std::string> lines;
  // build_motd_reply is called directly here, so the test installs the sink that motd_frames would
  // otherwise provide.
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });

  auto reply = testing::run_coro(fixture.io, [&] { return build_motd_reply(env, who, context); });
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_MOTD_DEGRADED user=alice ip=203.0.113.9 "
                                            "error_id=version-server error=configured server "
                                            "name must be nonempty and must not contain NUL, "
                                            "CR, or LF\n"});
  EXPECT_EQ(fixture.score_calls, 0);
}

// User, level and link speed come from the registry entry behind the handle. A session with the
// mode bit set and one that has ended both get an empty reply.
TEST(MotdGreeting, AMotdRequestReadsTheSessionFromTheRegistry) {
  RegistryHarness harness;
  const SessionHandle alice =
      harness.login({.name = "alice", .level = UserLevel::Moderator, .link_speed = 7});
  const SessionHandle quiet =
      harness.login({.name = "quiet", .mode_mask = protocol::kUserModeMotd});
  GreetingFixture fixture;
  fixture.motd = "$user$ $level$ $speed$";
  const MotdEnvironment env = fixture.environment();

  auto reply = testing::run_coro(
      fixture.io, [&] { return build_motd_request_reply(env, harness.reg(), alice); });
  // Version, server and the one text line; the fixture has no score, so no fourth frame follows.
  // The text is therefore at index 2.
  ASSERT_EQ(reply.size(), 3U);
  EXPECT_EQ(decode_frames(reply)[2], (DecodedFrame{kLine, "alice Mod Cable"}));

  EXPECT_TRUE(testing::run_coro(fixture.io, [&] {
                return build_motd_request_reply(env, harness.reg(), quiet);
              }).empty());
  // Ending the session comes last because the first request needs the handle to be live.
  ASSERT_TRUE(harness.reg().end_session(alice, false).has_value());
  EXPECT_TRUE(testing::run_coro(fixture.io, [&] {
                return build_motd_request_reply(env, harness.reg(), alice);
              }).empty());
}

// Three names replace levels 0 to 2 and the rest keep their defaults, so index 5 still reads
// "Console". With no display name set, the second name falls back to the server name.
TEST(MotdGreeting, TheRuntimeGivesItsNamesLimitsAndLanguage) {
  SessionRuntime runtime;
  runtime.server_name = "nap.example";
  runtime.max_payload = 2048;
  runtime.language = ProtocolLanguage::English;
  runtime.console_username.store("Root");
  const std::vector<std::string> names{"L", "U", "M"};
  runtime.level_names = UserLevelNames::from_names(names);

  MotdEnvironment env = motd_environment(runtime);
  EXPECT_EQ(env.server_name, "nap.example");
  EXPECT_EQ(env.second_name, "nap.example");
  EXPECT_EQ(env.max_payload, 2048U);
  EXPECT_EQ(env.language, ProtocolLanguage::English);
  EXPECT_EQ(env.console_name, "Root");
  EXPECT_EQ(env.level_names[2], "M");
  EXPECT_EQ(env.level_names[5], "Console");
  ASSERT_TRUE(env.process_memory);
  EXPECT_TRUE(env.process_memory().has_value());
  // An absent source is left as an empty callback, which callers have to test before use.
  EXPECT_FALSE(env.live_settings);

  runtime.server_display_name = "alias";
  // The names are copied in when the environment is made, so a new display name shows only after
  // building it again.
  env = motd_environment(runtime);
  EXPECT_EQ(env.second_name, "alias");
  // Without activity counters the totals read zero.
  EXPECT_FALSE(env.activity_totals);
}

// The totals are the activity counters' counts since start (the minutes rolled over and
// the one in progress), read when the greeting is expanded: what came after the
// environment was made counts too.
TEST(MotdGreeting, TheTotalsAreTheActivityCountsSinceStart) {
  SessionRuntime runtime;
  // The history has to be in place before motd_environment runs, since without one the environment
  // gets no totals callback.
  runtime.activity = std::make_shared<ActivityHistory>();
  runtime.activity->logins.add(4);
  runtime.activity->logins.roll_minute();
  runtime.activity->searches.add(2);
  const MotdEnvironment env = motd_environment(runtime);
  runtime.activity->transfers.add(1);
  runtime.activity->logins.add(1);
  ASSERT_TRUE(env.activity_totals);
  const MotdActivityTotals totals = env.activity_totals();
  // 4 logins from the minute rolled over plus 1 from the running minute make 5; rolling must not
  // lose the earlier ones. Connections are counted from logins.
  EXPECT_EQ(totals.connections, 5U);
  EXPECT_EQ(totals.transfers, 1U);
  EXPECT_EQ(totals.searches, 2U);
}

// Only presence and a value above zero are checked, as the figure itself changes from run to run.
TEST(MotdGreeting, ProcessMemoryIsMeasured) {
  const std::optional<std::uint64_t> bytes = current_process_memory_bytes();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_GT(*bytes, 0U);
}

} // namespace
} // namespace kestrum
