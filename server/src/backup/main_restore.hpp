#pragma once

// The staged restore of the main database: a restore chosen in the administration
// interface is not written while the server runs; it is staged in the data root and
// applied by the next start, before anything opens "main.sqlite".
//
// Nothing can stage a restore yet (the restore routes come with the backup feature), so
// replace_main_database answers NothingStaged; applying a staged copy joins it there.

#include <filesystem>
#include <string>
#include <variant>

namespace kestrum {

struct MainRestoreNothingStaged {};
struct MainRestoreApplied {};
// The server can start, but the restore left something to clean up; `error` is the
// display text.
struct MainRestoreDegraded {
  std::string error;
};
// The data root is in a state the server must not start on.
struct MainRestoreUnrecoverable {
  std::string error;
};

using MainRestoreOutcome = std::variant<MainRestoreNothingStaged, MainRestoreApplied,
                                        MainRestoreDegraded, MainRestoreUnrecoverable>;

// Applies a staged restore in the data root `root`. Blocking (file I/O).
[[nodiscard]] MainRestoreOutcome replace_main_database(const std::filesystem::path& root);

} // namespace kestrum
