/*
 * Checks how channel lines become log files: the stem made from a channel name, the dated file
 * name, the bytes appended, and the counting and reporting of lines that are lost. The writing
 * tests append into a scratch folder, one line at a time through append_one or as a whole run, and
 * read the files back byte for byte. Lost lines are added to a ChannelLogFailureCount, while a
 * ScopedDiagnosticSink captures the degraded lines it reports. Write failures are provoked with a
 * symlink to /dev/full and with a file size limit set in a child process.
 */
#include "channels/logs/channel_log_file.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/file_contents.hpp"

namespace kestrum {
namespace {

using namespace std::chrono;

// Noon is the default so that a test which cares only about the date stays far from both
// midnights.
local_seconds local_day(int y, unsigned m, unsigned d, int hour = 12) {
  return local_days{year{y} / month{m} / day{d}} + hours{hour};
}

using testing::read_file;

// Appends one line as a run of its own.
void append_one(const std::filesystem::path& folder, std::string_view channel,
                std::string_view line, local_seconds at,
                ChannelLogFailureCount& failures = channel_log_failure_count()) {
  const std::string_view lines[] = {line};
  append_channel_log_lines(folder, channel, lines, at, failures);
}

// Lists direct entries only, and directory_iterator gives them in no set order, so comparing
// against more than one expected name would need a sort first.
std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// A separator, a control character or a malformed byte becomes one underscore, and a name made of
// dots alone becomes a single underscore. Device names get an underscore in front, judged in
// either case by the part before the first dot with trailing spaces ignored: "con .x" is caught,
// while "com0", "com10" and "console" pass unchanged.
TEST(ChannelLogFile, StemOfAChannelName) {
  struct Case {
    std::string channel;
    std::string stem;
  };
  // The explicit length 6 keeps the bytes behind the embedded NUL, which would otherwise end the
  // string at "a". The split literals stop the hex escape from taking the following "b" as another
  // digit.
  const std::vector<Case> cases = {
      {"lobby", "lobby"},
      {"日本語", "日本語"},
      {"a/b\\c", "a_b_c"},
      {"x:\"*?<>|", "x_______"},
      {std::string("a\0b\nc\x7f", 6), "a_b_c_"},
      {"a\xC2\x85"
       "b",
       "a_b"}, // U+0085, a C1 control character
      {"a\xFF"
       "b",
       "a_b"}, // not UTF-8
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {"...", "_"},
      {".hidden", ".hidden"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"con", "_con"},
      {"Con.x", "_Con.x"},
      {"con .x", "_con .x"},
      {"LPT1", "_LPT1"},
      {"com9", "_com9"},
      {"NUL", "_NUL"},
      {"com0", "com0"},
      {"com10", "com10"},
      {"console", "console"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channel_log_stem(c.channel), c.stem) << c.channel;
  }
}

TEST(ChannelLogFile, FileNameCarriesTheLocalDate) {
  EXPECT_EQ(channel_log_file_name("lobby", local_day(2024, 3, 5)), "lobby-20240305.log");
  // One minute before midnight still belongs to the old day.
  EXPECT_EQ(channel_log_file_name("lobby", local_day(2024, 12, 31, 23) + minutes{59}),
            "lobby-20241231.log");
  // The year is padded to four digits, 987 giving 0987, and the stem of ".." is "_".
  EXPECT_EQ(channel_log_file_name("..", local_day(987, 1, 2)), "_-09870102.log");
}

TEST(ChannelLogFile, LinesAreAppendedWithCrLfPerChannelAndDay) {
  const testing::ScratchDir scratch;
  ChannelLogFailureCount failures;
  append_one(scratch.path(), "lobby", "first", local_day(2024, 3, 5), failures);
  append_one(scratch.path(), "lobby", "second", local_day(2024, 3, 5, 23), failures);
  // Hour 0 is the first moment of the new day, so this line must open a second file.
  append_one(scratch.path(), "lobby", "next day", local_day(2024, 3, 6, 0), failures);
  EXPECT_EQ(read_file(scratch.file("lobby-20240305.log")), "first\r\nsecond\r\n");
  EXPECT_EQ(read_file(scratch.file("lobby-20240306.log")), "next day\r\n");
  EXPECT_EQ(failures.value(), 0U);
}

TEST(ChannelLogFile, HostileChannelNamesStayInsideTheLogFolder) {
  const testing::ScratchDir scratch;
  // The log folder sits one level below the scratch folder, so a name that climbed out by one
  // level would show up as a second entry beside "logs".
  const auto folder = scratch.path() / "logs";
  std::filesystem::create_directory(folder);
  const std::vector<std::string> hostile = {
      "..",          ".",       "../escape",  "../../escape",
      "/etc/passwd", "sub/dir", "..\\escape", std::string("nul\0/../x", 9),
      "\n../x",      ""};
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  for (const auto& channel : hostile) {
    append_one(folder, channel, "line", local_day(2024, 1, 1));
  }
  // The message is evaluated only when the expectation fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_EQ(entries_of(scratch.path()), std::vector<std::string>{"logs"});
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
  }
  EXPECT_EQ(read_file(folder / "_-20240101.log"), "line\r\nline\r\nline\r\n"); // "..", ".", ""
}

TEST(ChannelLogFile, AFileThatCannotBeOpenedOrWrittenCountsAFailure) {
  const testing::ScratchDir scratch;
  // A full device accepts the open and refuses every write.
  std::filesystem::create_symlink("/dev/full", scratch.file("full-20240101.log"));
  struct Case {
    std::filesystem::path folder;
    std::string channel;
    std::string line;
  };
  // Both cases share one counter, so the second reports consecutive=2. It is reported at all
  // because the count before it, 1, is a power of two.
  const std::vector<Case> cases = {
      {scratch.path() / "missing", "lobby",
       "KESTRUM_CHANNEL_LOG_DEGRADED open-failed consecutive=1\n"},
      {scratch.path(), "full", "KESTRUM_CHANNEL_LOG_DEGRADED write-failed consecutive=2\n"},
  };
  ChannelLogFailureCount failures;
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    // Declared after the vector it fills, so it is destroyed first and cannot write into a vector
    // that is gone.
    const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
    append_one(c.folder, c.channel, "lost", local_day(2024, 1, 1), failures);
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.channel;
  }
  EXPECT_EQ(failures.value(), 2U);
}

TEST(ChannelLogFile, ARunOfLinesIsAppendedInOrderAfterWhatTheFileHolds) {
  const testing::ScratchDir scratch;
  ChannelLogFailureCount failures;
  append_one(scratch.path(), "lobby", "before", local_day(2024, 3, 5), failures);
  const std::string_view run[] = {"one", "", "two : three", "four"};
  append_channel_log_lines(scratch.path(), "lobby", run, local_day(2024, 3, 5), failures);
  // An empty run adds no bytes and counts no failure, whereas the empty line inside the run above
  // is still written as a bare CRLF.
  append_channel_log_lines(scratch.path(), "lobby", {}, local_day(2024, 3, 5), failures);
  EXPECT_EQ(read_file(scratch.file("lobby-20240305.log")),
            "before\r\none\r\n\r\ntwo : three\r\nfour\r\n");
  EXPECT_EQ(failures.value(), 0U);
}

// Every line of a run is counted when its file cannot be opened or written.
TEST(ChannelLogFile, ARunThatCannotBeWrittenCountsEachOfItsLines) {
  const testing::ScratchDir scratch;
  std::filesystem::create_symlink("/dev/full", scratch.file("full-20240101.log"));
  struct Case {
    std::filesystem::path folder;
    std::string channel;
    std::vector<std::string> lines;
  };
  // The first run raises the count from 0 to 3, and each step is reported because the counts
  // before are 0, 1 and 2. The second run goes from 3 to 6, where only the step from 4 to 5 starts
  // at a power of two, hence its single line.
  const std::vector<Case> cases = {
      {scratch.path() / "missing",
       "lobby",
       {"KESTRUM_CHANNEL_LOG_DEGRADED open-failed consecutive=1\n",
        "KESTRUM_CHANNEL_LOG_DEGRADED open-failed consecutive=2\n",
        "KESTRUM_CHANNEL_LOG_DEGRADED open-failed consecutive=3\n"}},
      {scratch.path(), "full", {"KESTRUM_CHANNEL_LOG_DEGRADED write-failed consecutive=5\n"}},
  };
  ChannelLogFailureCount failures;
  const std::string_view run[] = {"a", "b", "c"};
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
    append_channel_log_lines(c.folder, c.channel, run, local_day(2024, 1, 1), failures);
    EXPECT_EQ(lines, c.lines) << c.channel;
  }
  EXPECT_EQ(failures.value(), 6U);
}

// A file size limit stops the write inside the second line: the first line is kept, the
// second is cut, and the second and third count as lost. The limit is process-wide (it
// cuts the child's captured standard error too), so the run is made in a child, which
// exits with the count.
[[noreturn]] void append_run_under_a_size_limit(const std::filesystem::path& folder) {
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error that the code under test can count.
  std::signal(SIGXFSZ, SIG_IGN);
  // "12345" with its CRLF takes 7 bytes, which leaves 3 of the 10 for "abc".
  const rlimit limit{10, 10};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    // A status of its own, so that a refused limit is not mistaken for the expected count of 2.
    std::_Exit(100);
  }
  ChannelLogFailureCount failures;
  const std::string_view run[] = {"12345", "abcdef", "xyz"};
  append_channel_log_lines(folder, "capped", run, local_day(2024, 1, 1), failures);
  // _Exit runs no destructors or exit handlers, so the objects the child has copied from the test
  // do nothing on its way out.
  std::_Exit(static_cast<int>(failures.value()));
}

TEST(ChannelLogFileDeathTest, AWriteThatStopsShortCountsTheLinesNotWrittenWhole) {
  const testing::ScratchDir scratch;
  EXPECT_EXIT(append_run_under_a_size_limit(scratch.path()), ::testing::ExitedWithCode(2), "");
  EXPECT_EQ(read_file(scratch.file("capped-20240101.log")), "12345\r\nabc");
}

TEST(ChannelLogFailureCount, ReportsWhenTheCountBeforeIsZeroOrAPowerOfTwo) {
  ChannelLogFailureCount failures;
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  // Of the 17 calls, those made with 0, 1, 2, 4, 8 or 16 failures already counted report, each
  // giving the count after it: 1, 2, 3, 5, 9 and 17.
  for (int i = 0; i < 17; ++i) {
    failures.record("write-failed");
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KESTRUM_CHANNEL_LOG_DEGRADED write-failed consecutive=1\n",
                       "KESTRUM_CHANNEL_LOG_DEGRADED write-failed consecutive=2\n",
                       "KESTRUM_CHANNEL_LOG_DEGRADED write-failed consecutive=3\n",
                       "KESTRUM_CHANNEL_LOG_DEGRADED write-failed consecutive=5\n",
                       "KESTRUM_CHANNEL_LOG_DEGRADED write-failed consecutive=9\n",
                       "KESTRUM_CHANNEL_LOG_DEGRADED write-failed consecutive=17\n",
                   }));
  EXPECT_EQ(failures.value(), 17U);
}

} // namespace
} // namespace kestrum
