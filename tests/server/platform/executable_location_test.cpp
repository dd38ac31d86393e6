// The executable's location and whether the data root is the program's own directory.

#include "platform/executable_location.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

// The program's path comes from an injected source, so the test chooses where the executable seems
// to be. Only its parent directory is created; no file named kestrum exists, and the comparison
// has to manage without one.
TEST(ExecutableLocation, ComparesCanonicalDirectories) {
  testing::ScratchDir dir;
  const std::filesystem::path program_dir = dir.file("program");
  std::filesystem::create_directory(program_dir);
  std::filesystem::create_directory(dir.file("elsewhere"));
  std::filesystem::create_directory_symlink(program_dir, dir.file("linked-root"));
  const std::filesystem::path program = program_dir / "kestrum";
  const ExecutablePathSource source = [program]() -> std::expected<std::filesystem::path, std::error_code> {
    return program;
  };

  struct Case {
    std::string name;
    std::filesystem::path directory;
    bool same;
  };
  // The first four rows reach one directory by different spellings, so comparing the path texts
  // would fail: "program/../program" equals "program" only once resolved. A missing directory
  // still yields a location, with the flag false.
  const std::vector<Case> cases{
      {"SameDirectory", program_dir, true},
      {"TrailingSeparator", program_dir.string() + "/", true},
      {"SymlinkedDataRoot", dir.file("linked-root"), true},
      {"DotSegments", program_dir / ".." / "program", true},
      {"OtherDirectory", dir.file("elsewhere"), false},
      {"MissingDirectory", dir.file("missing"), false},
  };
  for (const Case& c : cases) {
    const std::optional<ExecutableLocation> location = executable_location(c.directory, source);
    // Stops the test before the dereferences below, which need a value.
    ASSERT_TRUE(location.has_value()) << c.name;
    EXPECT_EQ(location->executable, program) << c.name;
    EXPECT_EQ(location->directory_is_program_directory, c.same) << c.name;
  }
}

TEST(ExecutableLocation, AnUnreadableExecutablePathGivesNothing) {
  // The source's error code is not passed on; the caller sees only an empty optional.
  const ExecutablePathSource unreadable = []() -> std::expected<std::filesystem::path, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  };
  EXPECT_EQ(executable_location("/", unreadable), std::nullopt);
  // A path without a parent directory still gives the location, never the same directory.
  const ExecutablePathSource bare = []() -> std::expected<std::filesystem::path, std::error_code> {
    return std::filesystem::path("kestrum");
  };
  // parent_path() of "kestrum" is empty, so there is no directory to compare with "/".
  const auto location = executable_location("/", bare);
  ASSERT_TRUE(location.has_value());
  EXPECT_FALSE(location->directory_is_program_directory);
  // The running test program is found.
  const auto running = executable_location(std::filesystem::temp_directory_path());
  // With no source argument, the default one supplies the real path of this process.
  ASSERT_TRUE(running.has_value());
  EXPECT_TRUE(running->executable.is_absolute());
}

} // namespace
} // namespace kestrum
