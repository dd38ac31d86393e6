// The command words and the serve options, through the real binary: exit codes and the
// exact texts on standard output and standard error.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"

namespace kestrum::e2e {
namespace {

// Starts the kestrum binary once per table row and compares the exit code and both output streams
// with fixed texts, byte for byte, so a reworded message in the binary needs the same edit here.
// Two tests pass their rows to run_cases, which names a failing row through describe. The version
// test runs the binary itself, because its output holds a commit that no fixed text can match.
struct CommandCase {
  std::vector<std::string> args;
  int exit_code;
  // The rows fill these fields by position, and out and err are both strings, so swapping the two
  // would still compile and check each text against the wrong stream.
  std::string out;
  std::string err;
};

// Quotes each argument so that empty ones and stray spaces show in a failure message: {"serve",
// ""} becomes kestrum 'serve' ''.
std::string describe(const std::vector<std::string>& args) {
  std::string text = "kestrum";
  for (const auto& arg : args) {
    text += " '" + arg + "'";
  }
  return text;
}

// The checks are EXPECT, not ASSERT, so one wrong row does not hide the results of the rows after
// it. All rows of a call share one scratch directory.
void run_cases(const std::vector<CommandCase>& cases, const std::string& scratch_name) {
  const auto scratch = fresh_scratch(scratch_name);
  for (const auto& c : cases) {
    const auto result = run_to_end(kestrum_binary(), c.args, scratch);
    EXPECT_EQ(result.exit_code, c.exit_code) << describe(c.args);
    EXPECT_EQ(result.out, c.out) << describe(c.args);
    EXPECT_EQ(result.err, c.err) << describe(c.args);
  }
}

// A command word must match exactly: another letter case, a longer word or a leading space is
// refused. The double space in the " serve" row is the message's own space followed by the
// argument's.
TEST(CommandLine, CommandWords) {
  const std::string inventory_usage =
      "unsupported arguments: use inventory-vantrel --source <absolute-path>\n";
  run_cases(
      {
          {{"--version", "extra"}, 2, "", "unsupported argument: --version\n"},
          {{"SERVE"}, 2, "", "unsupported argument: SERVE\n"},
          {{"serve-it"}, 2, "", "unsupported argument: serve-it\n"},
          {{" serve"}, 2, "", "unsupported argument:  serve\n"},
          {{"\xff\xfe"}, 2, "", "unsupported non-Unicode argument\n"},
          {{"inventory-vantrel"}, 2, "", inventory_usage},
          {{"inventory-vantrel", "--source"}, 2, "", inventory_usage},
          {{"inventory-vantrel", "--path", "/srv/old"}, 2, "", inventory_usage},
          {{"inventory-vantrel", "--source\xff", "/srv/old"}, 2, "", inventory_usage},
          {{"inventory-vantrel", "--source", "/srv/old", "extra"}, 2, "", inventory_usage},
      },
      "command-words");
}

// The version line names the commit the build came from beside the release's version,
// which every build of the release shares.
TEST(CommandLine, VersionNamesTheBuildsCommit) {
  const auto result = run_to_end(kestrum_binary(), {"--version"}, fresh_scratch("version"));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  // regex_match must cover the whole output, final newline included. "commit 1a2b3c4d-modified"
  // passes, while seven hex digits or "unknown-modified" fail. The version number is literal, so
  // it changes with the release.
  EXPECT_TRUE(std::regex_match(result.out,
                               std::regex(R"(KESTRUM Server 1\.3\.20 \(Kestrum project\) commit )"
                                          R"(([0-9a-f]{8,}(-modified)?|unknown)\n)")))
      << result.out;
}

TEST(CommandLine, ServeOptionErrors) {
  // Shared by a missing value, an unknown or differently cased option, and an option given twice.
  const std::string usage =
      "unsupported arguments: use serve [--data-root <absolute-path>] [--admin-bind "
      "<loopback-address>] [--shutdown-path <path>] [--restart-exit-code <1-255>]\n";
  // 0 and 256 sit just outside the range; "+5" and " 5" check that a sign or space is refused
  // although a lenient parser would read 5.
  const std::string restart_code = "restart exit code must be an integer from 1 to 255\n";
  const std::string shutdown_path =
      "shutdown path must be a distinct server-relative absolute path\n";
  // The message repeats the typed text, so an empty address leaves it ending in a space before the
  // newline. 65536 is one above the highest port.
  auto invalid_address = [](const std::string& text) {
    return "administration address must be a numeric loopback socket address: " + text + "\n";
  };
  // Takes the options by value, so the insert changes only its own copy: {"--bogus", "value"}
  // becomes {"serve", "--bogus", "value"}.
  auto serve = [](std::vector<std::string> options) {
    options.insert(options.begin(), "serve");
    return options;
  };
  run_cases(
      {
          {serve({"--data-root"}), 2, "", usage},
          {serve({"--data-root", "/srv/k", "--admin-bind"}), 2, "", usage},
          {serve({"--bogus", "value"}), 2, "", usage},
          {serve({"--DATA-ROOT", "/srv/k"}), 2, "", usage},
          {serve({"--admin-bind", "127.0.0.1:1", "--admin-bind", "127.0.0.1:2"}), 2, "", usage},
          {serve({"--data-root", "/a", "--data-root", "/b"}), 2, "", usage},
          {serve({"\xff", "value"}), 2, "", "unsupported non-Unicode serve argument\n"},
          {serve({"--admin-bind", "\xff"}), 2, "", "administration bind must be Unicode\n"},
          {serve({"--shutdown-path", "/\xff"}), 2, "", "shutdown path must be Unicode\n"},
          {serve({"--restart-exit-code", "0"}), 2, "", restart_code},
          {serve({"--restart-exit-code", "+5"}), 2, "", restart_code},
          {serve({"--restart-exit-code", "256"}), 2, "", restart_code},
          {serve({"--restart-exit-code", ""}), 2, "", restart_code},
          {serve({"--restart-exit-code", " 5"}), 2, "", restart_code},
          {serve({"--data-root", "relative/root"}), 2, "",
           "serve data root must be an absolute path\n"},
          {serve({"--data-root", ""}), 2, "", "serve data root must be an absolute path\n"},
          {serve({"--shutdown-path", "stop"}), 2, "", shutdown_path},
          {serve({"--shutdown-path", "//stop"}), 2, "", shutdown_path},
          {serve({"--shutdown-path", "/api/v1/ready"}), 2, "", shutdown_path},
          {serve({"--shutdown-path", "/api/v1/status"}), 2, "", shutdown_path},
          {serve({"--shutdown-path", "/api/v1/status/open-nap-listeners"}), 2, "", shutdown_path},
          {serve({"--admin-bind", "localhost:38080"}), 2, "", invalid_address("localhost:38080")},
          {serve({"--admin-bind", "127.0.0.1"}), 2, "", invalid_address("127.0.0.1")},
          {serve({"--admin-bind", "::1:38080"}), 2, "", invalid_address("::1:38080")},
          {serve({"--admin-bind", "127.0.0.1:65536"}), 2, "", invalid_address("127.0.0.1:65536")},
          {serve({"--admin-bind", ""}), 2, "", invalid_address("")},
          // A bad value is reported before a later unknown option is looked at.
          {serve({"--restart-exit-code", "0", "--bogus", "x"}), 2, "", restart_code},
      },
      "serve-options");
}

} // namespace
} // namespace kestrum::e2e
