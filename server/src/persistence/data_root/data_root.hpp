#pragma once

// The data root: the one directory below which all stored state of the server lives.
//
// Before a command touches a data root it opens it: the path is checked, the directory
// is created when the command may create it, the data-root lock is taken
// (data_root_lock.hpp) so that only one process works on it, leftover manifests of an
// older layout are removed, "main.sqlite" and its side files are checked to be plain
// files that belong to this root, and the directories "backups", "logs" and "state" are
// created. The layout check runs with the lock held, so two processes never clean up
// the same root at once. Nothing removed or created before a failure is undone.
//
// Every failure is one DataRootError: four texts `stage` (the step that failed), `path`
// (the root for the root-level stages, else the entry concerned), `recovery` (what the
// operator should do) and `source` (the cause: a fixed text or the operating system's
// message). The commands print it with report_data_root_error, one JSON line on
// standard error, and end with exit code 1.
//
// Directories this module creates get mode 0700. Everything here blocks the calling
// thread and does file-system I/O; none of it is thread-affine.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/data_root/data_root_lock.hpp"

namespace kestrum {

inline constexpr std::string_view kMainDatabaseFileName = "main.sqlite";

struct DataRootError {
  std::string stage;
  std::filesystem::path path;
  std::string recovery;
  std::string source;

  friend bool operator==(const DataRootError&, const DataRootError&) = default;
};

// The JSON line report_data_root_error prints (without its line end).
[[nodiscard]] std::string error_text(const DataRootError& error);
// `DataRootError { stage: "...", path: "...", recovery: "...", source: "..." }`.
[[nodiscard]] std::string error_debug(const DataRootError& error);

// The JSON object {"stage":..,"path":..,"recovery":..,"source":..}, members in that
// order, no blanks, every text JSON-escaped. A path that is not valid UTF-8 cannot be
// written; the line is then {"stage":"serialize-error","source":"path contains invalid
// UTF-8 characters"}.
[[nodiscard]] std::string data_root_error_json(const DataRootError& error);

// Prints data_root_error_json(error) and a line end on standard error; returns 1, the
// exit code of a start-up failure.
int report_data_root_error(const DataRootError& error);

// An opened data root: its canonical path and the held lock. Move-only; the lock is
// released when the handle is dropped.
class DataRootHandle {
public:
  explicit DataRootHandle(DataRootLock lock) noexcept : lock_(std::move(lock)) {}

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return lock_.root(); }

private:
  DataRootLock lock_;
};

// For serve, init and the command-line import: the path must be absolute; the directory
// is created when missing (one level, the parent must exist); the lock is waited for up
// to about 5 seconds; then the layout check.
[[nodiscard]] std::expected<DataRootHandle, DataRootError>
open_data_root_for_serve(const std::filesystem::path& root);

// For reset-admin-password: the path must be absolute and "main.sqlite" in it must be a
// regular file (following links); the root is never created; the lock is tried once;
// then the layout check.
[[nodiscard]] std::expected<DataRootHandle, DataRootError>
open_existing_data_root(const std::filesystem::path& root);

// The layout check, run with the lock held; answers `root` on success:
//  1. removes "layout.json" and temporary manifests (".layout.<something>.tmp") that
//     parse as a LegacyLayoutManifest, and empty temporary manifests; anything else,
//     directories and links are left where they are;
//  2. "main.sqlite", when present, must pass check_runtime_owned_file;
//  3. "main.sqlite-journal", "-wal" and "-shm" may exist only beside "main.sqlite" and
//     must pass check_runtime_owned_file;
//  4. creates "backups", "logs" and "state" (an existing directory is fine).
[[nodiscard]] std::expected<std::filesystem::path, DataRootError>
check_data_root_layout(const std::filesystem::path& root);

// A runtime-owned file must be a regular file (not a directory, link or other special
// file) with exactly one hard link, checked on the entry itself, never on a link target.
[[nodiscard]] std::expected<void, DataRootError>
check_runtime_owned_file(const std::filesystem::path& path);

// Whether "main.sqlite" in `root` is a regular file (following links).
[[nodiscard]] bool has_main_database(const std::filesystem::path& root);

// The line a start-up failure dialog shows from captured output lines (oldest first):
// the newest line that begins with "{", names "stage" or "errorId" in quotes and is not
// a JSON object whose "state" is "listening"; else the newest line that is not such a
// listening line and not blank; else an empty text.
[[nodiscard]] std::string pick_status_line(const std::vector<std::string>& lines);

} // namespace kestrum
