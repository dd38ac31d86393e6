/*
 * Opens the data root directory for the server or for commands that need an existing one, and
 * reports what went wrong as JSON or debug text. Both ways in demand an absolute path, obtain the
 * lock, and only then check the layout, so the clean-up and the checks run while the lock is held.
 * Failures carry a stage, a path, a recovery hint and the underlying cause, and the first one ends
 * the work. The last function picks the most telling line out of collected output.
 */
#include "persistence/data_root/data_root.hpp"

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/console_lines.hpp"
#include "core/text_trim.hpp"
#include "encoding/utf8.hpp"
#include "json/json_text_writer.hpp"
#include "json/json_value.hpp"
#include "persistence/data_root/legacy_layout_manifest.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kGenericRecovery = "correct the path or permissions and retry";
constexpr std::string_view kAbsoluteRecovery =
    "provide an absolute data root path (--data-root for serve and reset-admin-password, "
    "--data-dir for init)";
constexpr std::string_view kInitializedRecovery =
    "specify a data root that contains main.sqlite (created by init or serve)";
constexpr std::string_view kServeLockRecovery =
    "close the other Kestrum process or correct data-root permissions";
constexpr std::string_view kExistingLockRecovery =
    "stop the Kestrum server that uses this data root first";
constexpr std::string_view kSideFileRecovery =
    "move the leftover file aside; its main.sqlite is not in this data root";
constexpr std::string_view kRuntimeFileRecovery =
    "replace the entry with the Kestrum-owned regular file";

// SQLite keeps these files beside a database and names them after it, so they belong to one
// particular main.sqlite.
constexpr std::string_view kSideFileNames[] = {"main.sqlite-journal", "main.sqlite-wal",
                                               "main.sqlite-shm"};
constexpr std::string_view kLayoutDirectoryNames[] = {"backups", "logs", "state"};

constexpr std::string_view kManifestName = "layout.json";
constexpr std::string_view kTempManifestPrefix = ".layout.";
constexpr std::string_view kTempManifestSuffix = ".tmp";
// A manifest is a few dozen bytes; a larger candidate is not read and stays where it is,
// so a stray huge file cannot make start-up allocate without bound.
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

DataRootError failure(std::string_view stage, std::filesystem::path path, std::string_view recovery,
                      std::string source) {
  return DataRootError{std::string(stage), std::move(path), std::string(recovery),
                       std::move(source)};
}

// Takes the number rather than reading errno, so callers can save it before another call
// overwrites it.
std::string os_message(int error_number) {
  return std::error_code(error_number, std::system_category()).message();
}

DataRootError not_absolute(const std::filesystem::path& root) {
  return failure("validate-data-root", root, kAbsoluteRecovery, "data root must be absolute");
}

bool is_directory_following_links(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir with mode 0700; an existing directory (or a link to one) counts as made.
std::expected<void, int> make_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    return {};
  }
  // Saved first, because the stat call in the next test may change errno.
  const int cause = errno;
  // EEXIST is also reported for a plain file of that name, which must still count as a failure.
  if (cause == EEXIST && is_directory_following_links(path)) {
    return {};
  }
  return std::unexpected(cause);
}

// The lock arrives as a result already obtained by the caller, so the two ways in can differ in
// how they acquire it and in the hint shown when that fails.
std::expected<DataRootHandle, DataRootError>
finish_open(const std::filesystem::path& root, std::expected<DataRootLock, DataRootLockError> lock,
            std::string_view lock_recovery) {
  if (!lock) {
    return std::unexpected(
        failure("acquire-data-root-lock", root, lock_recovery, error_text(lock.error())));
  }
  DataRootHandle handle(std::move(*lock));
  // On failure the handle, and with it the lock, is dropped here.
  if (auto layout = check_data_root_layout(handle.path()); !layout) {
    return std::unexpected(std::move(layout.error()));
  }
  return handle;
}

bool is_manifest_candidate(std::string_view name) {
  if (!encoding::is_valid_utf8(name)) {
    return false;
  }
  if (name == kManifestName) {
    return true;
  }
  // The strict size test demands at least one character between prefix and suffix and keeps them
  // from overlapping: ".layout.a.tmp" qualifies, while ".layout..tmp" and ".layout.tmp" do not.
  return name.size() > kTempManifestPrefix.size() + kTempManifestSuffix.size() &&
         name.starts_with(kTempManifestPrefix) && name.ends_with(kTempManifestSuffix);
}

enum class ManifestRead { Content, Skip };

// Reads a candidate without following a link; Skip for anything but a regular file of
// at most kMaxManifestBytes.
std::expected<ManifestRead, int> read_candidate(const std::filesystem::path& path,
                                                std::string& content) {
  // Looks at the entry before opening it, since opening a device can itself have effects.
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    return std::unexpected(errno);
  }
  // Directories and links are not manifests; nor is a FIFO or device, which reading
  // could block on.
  if (!S_ISREG(info.st_mode)) {
    return ManifestRead::Skip;
  }
  // The entry may be swapped after the first look. O_NOFOLLOW makes the open fail on a link, and
  // O_NONBLOCK keeps it from waiting for a writer on a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return std::unexpected(errno);
  }
  std::expected<ManifestRead, int> outcome = ManifestRead::Content;
  // Repeats the type test on the opened file, which can no longer be exchanged, and rejects a
  // large one before any of it is read.
  if (::fstat(fd, &info) != 0) {
    outcome = std::unexpected(errno);
  } else if (!S_ISREG(info.st_mode) ||
             static_cast<std::uint64_t>(info.st_size) > kMaxManifestBytes) {
    outcome = ManifestRead::Skip;
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      // A signal interrupted the read before any data arrived; it is simply tried again.
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        outcome = std::unexpected(errno);
        break;
      }
      if (got == 0) {
        break;
      }
      content.append(buffer, static_cast<std::size_t>(got));
      // The size seen earlier is no bound for a file still being written. Exactly 1048576 bytes
      // are accepted, one more is not. On this path the content is left partly filled, so callers
      // must look at the outcome first.
      if (content.size() > kMaxManifestBytes) { // grew while we read
        outcome = ManifestRead::Skip;
        break;
      }
    }
  }
  ::close(fd);
  return outcome;
}

// Deletes manifests left in the root. Only entries that pass the name test, the file test and the
// content test are unlinked; others stay untouched. The first entry that cannot be read or removed
// stops the scan with an error, and files already removed stay removed.
std::expected<void, DataRootError> remove_legacy_manifests(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::directory_iterator entries(root, error);
  if (error) {
    return std::unexpected(failure("read-data-root", root, kGenericRecovery, error.message()));
  }
  // A failed increment turns the iterator into the end iterator, so the loop may finish normally
  // with the error set; the test after the loop catches that.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) {
      break;
    }
    const std::filesystem::path& path = entries->path();
    const std::string name = path.filename().native();
    if (!is_manifest_candidate(name)) {
      continue;
    }
    std::string content;
    auto read = read_candidate(path, content);
    if (!read) {
      return std::unexpected(
          failure("read-legacy-manifest", path, kGenericRecovery, os_message(read.error())));
    }
    // An oversized or non-regular entry is no error: it is left in place and start-up goes on.
    if (*read == ManifestRead::Skip) {
      continue;
    }
    const bool temporary = name != kManifestName;
    // An empty temporary file holds nothing to recognise and can go. An empty layout.json gets no
    // such exemption and has to satisfy the parser like any other content.
    const bool remove = (temporary && content.empty()) || parse_legacy_layout_manifest(content);
    if (!remove) {
      continue;
    }
    if (::unlink(path.c_str()) != 0) {
      return std::unexpected(
          failure("remove-legacy-manifest", path, kGenericRecovery, os_message(errno)));
    }
  }
  if (error) {
    return std::unexpected(failure("read-data-root", root, kGenericRecovery, error.message()));
  }
  return {};
}

// True when `path` exists (not following links); false when it does not; an errno else.
std::expected<bool, int> entry_exists(const std::filesystem::path& path) {
  struct stat info{};
  // A dangling link counts as existing here, so the later file check gets to refuse it instead of
  // the name being treated as free.
  if (::lstat(path.c_str(), &info) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  return std::unexpected(errno);
}

} // namespace

std::string data_root_error_json(const DataRootError& error) {
  std::string out;
  // JSON text must be valid UTF-8, but a Linux path may hold any bytes except null. Such a path is
  // replaced by a fixed error object, and the original stage and source are not reported then.
  if (!encoding::is_valid_utf8(error.path.native())) {
    out = R"({"stage":"serialize-error","source":)";
    append_json_string(out, "path contains invalid UTF-8 characters");
    out.push_back('}');
    return out;
  }
  out.reserve(128);
  out.append(R"({"stage":)");
  append_json_string(out, error.stage);
  out.append(R"(,"path":)");
  append_json_string(out, error.path.native());
  out.append(R"(,"recovery":)");
  append_json_string(out, error.recovery);
  out.append(R"(,"source":)");
  append_json_string(out, error.source);
  out.push_back('}');
  return out;
}

std::string error_text(const DataRootError& error) {
  return data_root_error_json(error);
}

std::string error_debug(const DataRootError& error) {
  // The debug form escapes and quotes each text. The path goes through display_path, so this form
  // needs no separate branch for invalid UTF-8.
  return fmt::format("DataRootError {{ stage: {:?}, path: {:?}, recovery: {:?}, source: {:?} }}",
                     error.stage, display_path(error.path), error.recovery, error.source);
}

// Writes the error as one JSON line and returns 1 in every case, so a caller can report and yield
// a failure status in one expression.
int report_data_root_error(const DataRootError& error) {
  write_error_line(data_root_error_json(error));
  return 1;
}

std::expected<DataRootHandle, DataRootError>
open_data_root_for_serve(const std::filesystem::path& root) {
  if (!root.is_absolute()) {
    return std::unexpected(not_absolute(root));
  }
  // Creates only the last component: with "/a/b/c", a missing "/a/b" is an error. An existing
  // directory is accepted, so a restart passes here as a first start does.
  if (auto made = make_directory(root); !made) {
    return std::unexpected(
        failure("create-data-root", root, kGenericRecovery, os_message(made.error())));
  }
  // The directory has to exist by now, because the lock is requested for it before finish_open
  // runs.
  return finish_open(root, acquire_data_root_lock_waiting(root), kServeLockRecovery);
}

std::expected<DataRootHandle, DataRootError>
open_existing_data_root(const std::filesystem::path& root) {
  if (!root.is_absolute()) {
    return std::unexpected(not_absolute(root));
  }
  // Tested before the lock is requested, so a mistyped path is refused without anything being
  // created in it.
  if (!has_main_database(root)) {
    return std::unexpected(
        failure("validate-data-root", root, kInitializedRecovery, "data root is not initialized"));
  }
  return finish_open(root, acquire_data_root_lock(root), kExistingLockRecovery);
}

// Works in a fixed order: old manifests, the main database, its side files, then the directories.
// Directories come last, so a root refused by an earlier check gains none of them. Running it
// again on a good root changes nothing further.
std::expected<std::filesystem::path, DataRootError>
check_data_root_layout(const std::filesystem::path& root) {
  if (auto removed = remove_legacy_manifests(root); !removed) {
    return std::unexpected(std::move(removed.error()));
  }

  const std::filesystem::path main_database = root / kMainDatabaseFileName;
  const auto main_exists = entry_exists(main_database);
  if (!main_exists) {
    return std::unexpected(failure("validate-main-database", main_database, kGenericRecovery,
                                   os_message(main_exists.error())));
  }
  // A missing database is no error at this point, since a root being served for the first time has
  // none yet.
  if (*main_exists) {
    if (auto checked = check_runtime_owned_file(main_database); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }

  for (const std::string_view name : kSideFileNames) {
    const std::filesystem::path side_file = root / name;
    const auto side_exists = entry_exists(side_file);
    if (!side_exists) {
      return std::unexpected(failure("validate-main-database", side_file, kGenericRecovery,
                                     os_message(side_exists.error())));
    }
    if (!*side_exists) {
      continue;
    }
    // A leftover journal or log without its database must not stay, because SQLite could apply it
    // to a new main.sqlite created under the same name.
    if (!*main_exists) {
      return std::unexpected(failure("validate-main-database", side_file, kSideFileRecovery,
                                     "main.sqlite sidecar exists without main.sqlite"));
    }
    // Side files are held to the same standard as the database, so a link or a second hard link is
    // refused for them too.
    if (auto checked = check_runtime_owned_file(side_file); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }

  for (const std::string_view name : kLayoutDirectoryNames) {
    const std::filesystem::path directory = root / name;
    if (auto made = make_directory(directory); !made) {
      return std::unexpected(failure("create-layout-directory", directory, kGenericRecovery,
                                     os_message(made.error())));
    }
  }
  return root;
}

// Accepts a path only if it names a regular file, not a link, with exactly one directory entry. A
// missing entry is an error as well, so callers test for existence first.
std::expected<void, DataRootError> check_runtime_owned_file(const std::filesystem::path& path) {
  auto generic = [&](int cause) {
    return std::unexpected(
        failure("validate-runtime-file", path, kGenericRecovery, os_message(cause)));
  };
  auto not_regular = [&] {
    return std::unexpected(failure("validate-runtime-file", path, kRuntimeFileRecovery,
                                   "runtime-owned entry must be a regular non-link file"));
  };
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    return generic(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return not_regular();
  }
  // The identity is read from a descriptor of the entry itself (O_PATH | O_NOFOLLOW), so
  // an entry swapped for a link after the first look is still seen as a link.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return generic(errno);
  }
  const int rc = ::fstat(fd, &info);
  // Saved before the descriptor is closed, since closing may overwrite errno. The value is used
  // only when fstat failed.
  const int cause = errno;
  ::close(fd);
  if (rc != 0) {
    return generic(cause);
  }
  if (!S_ISREG(info.st_mode)) {
    return not_regular();
  }
  // A count of 2 means the same file is reachable under another name, perhaps outside the root; 0
  // means it was deleted after being opened.
  if (info.st_nlink != 1) {
    return std::unexpected(failure("validate-runtime-file", path, kRuntimeFileRecovery,
                                   "runtime-owned entry must have one regular non-reparse "
                                   "identity"));
  }
  return {};
}

bool has_main_database(const std::filesystem::path& root) {
  struct stat info{};
  const std::filesystem::path main_database = root / kMainDatabaseFileName;
  // Follows links, unlike the layout check, so a linked main.sqlite passes here and is refused
  // later. Any stat failure, including missing permission, answers false.
  return ::stat(main_database.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Chooses the line that best explains how a process ended. Given an error object followed by
// "done", the first pass returns the error object although "done" came later; without such an
// object the second pass returns "done".
std::string pick_status_line(const std::vector<std::string>& lines) {
  auto is_listening_line = [](const std::string& line) {
    auto value = JsonValue::from_json_text(line);
    // Text that is not JSON cannot be the listening message, so it stays eligible as a status
    // line.
    if (!value) {
      return false;
    }
    const JsonValue::Object* object = value->if_object();
    if (object == nullptr) {
      return false;
    }
    const auto state = object->find("state");
    return state != object->end() && state->second.if_string() != nullptr &&
           *state->second.if_string() == "listening";
  };
  // Runs from the end, so the newest error wins. The key search is textual: a line cut off after
  // "stage" still qualifies although it no longer parses.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const std::string_view text = *line;
    if (text.starts_with('{') &&
        (text.find("\"stage\"") != std::string_view::npos ||
         text.find("\"errorId\"") != std::string_view::npos) &&
        !is_listening_line(*line)) {
      return *line;
    }
  }
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!trim_white_space(*line).empty() && !is_listening_line(*line)) {
      return *line;
    }
  }
  // With no lines, or only blank and listening ones, the result is an empty string.
  return {};
}

} // namespace kestrum
