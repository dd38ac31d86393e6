/*
 * Asks the given source for the program's path, then compares the canonical form of its parent
 * with that of the given directory.
 */
#include "platform/executable_location.hpp"

#include <system_error>
#include <utility>

namespace kestrum {

std::optional<ExecutableLocation> executable_location(const std::filesystem::path& directory,
                                                      const ExecutablePathSource& executable_path) {
  // An empty std::function would throw when called.
  if (!executable_path) {
    return std::nullopt;
  }
  std::expected<std::filesystem::path, std::error_code> executable = executable_path();
  if (!executable || executable->empty()) {
    return std::nullopt;
  }
  // The flag starts false, so each early return below still delivers the path when only the
  // comparison is impossible.
  ExecutableLocation location{std::move(*executable), false};
  const std::filesystem::path parent = location.executable.parent_path();
  if (parent.empty()) {
    return location;
  }
  std::error_code error;
  const std::filesystem::path program_directory = std::filesystem::canonical(parent, error);
  if (error) {
    return location;
  }
  const std::filesystem::path given = std::filesystem::canonical(directory, error);
  if (error) {
    return location;
  }
  // Both sides are canonical, so a link to the program's directory compares equal to it.
  location.directory_is_program_directory = program_directory == given;
  return location;
}

} // namespace kestrum
