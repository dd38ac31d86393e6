#include "platform/process_image.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/support/file_contents.hpp"

namespace kestrum {
namespace {

using testing::read_file;

// What the new image checks of itself, each failure with an exit code of its own: it
// runs as the same process, with the environment as it stood, without the old image's
// stray descriptor 57, and writes to the same standard error.
constexpr const char* kReport = R"(test "$$" = "$1" || exit 10
test "$KESTRUM_IMAGE_MARK" = kept || exit 11
test -e /proc/$$/fd/57 && exit 12
echo "the new image writes here" >&2)";

// Runs in a death test's child: leaves a line in a stream's buffer and a descriptor
// without close-on-exec behind, changes the environment, then replaces itself.
[[noreturn]] void replace_with_reporting_shell(const std::filesystem::path& buffered_file) {
  std::FILE* buffered = std::fopen(buffered_file.c_str(), "w");
  if (buffered == nullptr || std::fputs("written before the exec\n", buffered) < 0) {
    std::_Exit(20);
  }
  const int stray = ::open("/dev/null", O_RDONLY);
  if (stray < 0 || ::dup2(stray, 57) != 57 || ::setenv("KESTRUM_IMAGE_MARK", "kept", 1) != 0) {
    std::_Exit(21);
  }
  const std::error_code failed =
      replace_process_image("/bin/sh", {"sh", "-c", kReport, "sh", std::to_string(::getpid())});
  std::fprintf(stderr, "exec failed: %s\n", failed.message().c_str());
  std::_Exit(22);
}

TEST(ProcessImageDeathTest, TheNewImageRunsInTheSameProcessWithTheStandardStreamsOnly) {
  const testing::ScratchDir scratch;
  const std::filesystem::path buffered = scratch.file("buffered");
  EXPECT_EXIT(replace_with_reporting_shell(buffered), ::testing::ExitedWithCode(0),
              "the new image writes here");
  EXPECT_EQ(read_file(buffered), "written before the exec\n");
}

[[noreturn]] void replace_with_missing_program() {
  const std::error_code failed = replace_process_image("/nonexistent/kestrum", {"kestrum"});
  std::fprintf(stderr, "still here: %s\n", failed.message().c_str());
  std::_Exit(failed.value() == ENOENT ? 0 : 1);
}

TEST(ProcessImageDeathTest, AProgramThatCannotStartLeavesTheProcessRunning) {
  EXPECT_EXIT(replace_with_missing_program(), ::testing::ExitedWithCode(0),
              "still here: No such file or directory");
}

} // namespace
} // namespace kestrum
