#pragma once

// Where the running program lives, for the start-up registration: its full path and
// whether a given directory (the data root) is the program's own directory, so that an
// installation that keeps its data beside the program can be told apart.
//
// Thread-safe; reads the file system (call it off the asynchronous runtime's threads).

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "platform/autostart_control.hpp"

namespace kestrum {

struct ExecutableLocation {
  std::filesystem::path executable;
  bool directory_is_program_directory = false;

  friend bool operator==(const ExecutableLocation&, const ExecutableLocation&) = default;
};

// The running program's full path, or why it cannot be read.
using ExecutablePathSource =
    std::function<std::expected<std::filesystem::path, std::error_code>()>;

// The location of the program `executable_path` names (running_executable_path,
// autostart_control.hpp, by default); none when the path cannot be read.
// The flag is true when the program's parent directory and `directory`, both
// canonicalised (symbolic links resolved, a trailing separator ignored), are equal; it
// is false when either cannot be canonicalised or the path has no parent.
[[nodiscard]] std::optional<ExecutableLocation>
executable_location(const std::filesystem::path& directory,
                    const ExecutablePathSource& executable_path = running_executable_path);

} // namespace kestrum
