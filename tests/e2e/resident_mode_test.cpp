// The program started without a command word, on the real binary copied into a folder
// of its own that serves as its data root, with no standard stream a terminal: a second
// start while the data root is locked, and a start that fails, each ending with its
// notice line.

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;

// A copy of the binary in a folder of its own, which is then its default data root.
fs::path resident_copy(const fs::path& scratch) {
  const auto folder = fs::canonical(scratch) / "resident";
  fs::create_directory(folder);
  fs::copy_file(kestrum_binary(), folder / "kestrum");
  fs::permissions(folder / "kestrum", fs::perms::owner_all);
  return folder;
}

TEST(ResidentMode, ASecondStartOnALockedDataRootSaysSoAndEndsWithZero) {
  const auto scratch = fresh_scratch("resident-locked");
  const auto folder = resident_copy(scratch);
  const int lock = ::open((folder / ".kestrum.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const auto result = run_to_end(folder / "kestrum", {}, scratch);
  ::close(lock);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "KESTRUM_RESIDENT_ALREADY_RUNNING\n"
            "KESTRUM_RESIDENT_NOTICE title=KESTRUM Server kind=information text=KESTRUM Server is "
            "already running. Open the admin page from the tray icon.\n");
}

TEST(ResidentMode, AFailedStartEndsWithTheCauseAndTheStatusLine) {
  const auto scratch = fresh_scratch("resident-failed");
  const auto folder = resident_copy(scratch);
  std::ofstream(folder / "logs") << "a file where the logs folder belongs";
  const auto result = run_to_end(folder / "kestrum", {}, scratch);
  EXPECT_EQ(result.exit_code, 1);
  const std::string status = R"({"stage":"create-layout-directory","path":")" + (folder / "logs").string() +
                             R"(","recovery":"correct the path or permissions and retry","source":"File exists"})";
  // The captured output still reaches standard error, followed by the notice.
  EXPECT_EQ(result.err.substr(0, status.size() + 1), status + "\n") << result.err;
  EXPECT_NE(result.err.find("KESTRUM_RESIDENT_NOTICE title=KESTRUM Server kind=error text=KESTRUM "
                            "Server stopped with an error (exit code 1).\\x0a\\x0aThe data folder could not "
                            "be prepared."),
            std::string::npos)
      << result.err;
}

} // namespace
} // namespace kestrum::e2e
