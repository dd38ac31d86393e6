/*
 * Keeps one desktop entry file in the user's autostart directory in step with a given executable.
 * Reading and writing both resolve the entry's path from the environment on each call and both
 * build the Exec value with the same function, so a status check compares the entry with what a
 * registration would write now. A registration replaces the whole file through a rename, and
 * reading parses just enough of the entry format to find the Exec key.
 */
#include "platform/autostart_control.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "encoding/ascii_case.hpp"
#include "encoding/unicode_case.hpp"

namespace kestrum {
namespace {

std::error_code last_system_error() { return {errno, std::generic_category()}; }

// Writes `text` to a fresh 0600 file beside `target` and renames it over `target`.
std::expected<void, std::error_code> replace_autostart_file(const std::filesystem::path& target,
                                                            std::string_view text) {
  // The temporary file lies in the entry's own directory because rename cannot cross file systems.
  // mkstemp fills in the X characters inside `name`, so the later calls use `name`, not
  // `temporary`.
  std::filesystem::path temporary = target;
  temporary += ".XXXXXX";
  std::string name = temporary.string();
  const int fd = ::mkstemp(name.data()); // mode 0600
  if (fd < 0) {
    return std::unexpected(last_system_error());
  }
  // For failures while fd is still open; the error is passed in already built, before close or
  // unlink can change errno.
  const auto fail = [&](std::error_code error) {
    ::close(fd);
    ::unlink(name.c_str());
    return std::unexpected(error);
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    const ::ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(last_system_error());
    }
    // A write may take only part: with 100 of 150 bytes taken, the next round sends the last 50.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // The contents must be on disk before the rename, or a crash could leave the entry's name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    return fail(last_system_error());
  }
  // From here on `fail` must not be used: it would close the descriptor a second time, when its
  // number may already belong to another thread's file.
  if (::close(fd) != 0) {
    const std::error_code error = last_system_error();
    ::unlink(name.c_str());
    return std::unexpected(error);
  }
  if (::rename(name.c_str(), target.c_str()) != 0) {
    const std::error_code error = last_system_error();
    ::unlink(name.c_str());
    return std::unexpected(error);
  }
  return {};
}

// The Exec value of a desktop entry's main group, if it has one.
std::optional<std::string> desktop_entry_exec(std::string_view text) {
  bool in_main_group = false;
  while (!text.empty()) {
    // On a last line without a newline `end` is npos: the line takes all that is left and `text`
    // becomes empty, which ends the loop.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.starts_with('[')) {
      // Every group header sets the flag anew, so an Exec key in a later group, such as an
      // action's, is not taken.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (in_main_group && line.starts_with("Exec")) {
      // Only spaces may stand before the '=': "Exec = x" gives "x", while "ExecStart=x" leaves
      // "Start=x" and is passed over.
      std::string_view rest = line.substr(4);
      while (rest.starts_with(' ')) {
        rest.remove_prefix(1);
      }
      if (rest.starts_with('=')) {
        rest.remove_prefix(1);
        while (rest.starts_with(' ')) {
          rest.remove_prefix(1);
        }
        return std::string(rest);
      }
    }
  }
  return std::nullopt;
}

} // namespace

std::expected<std::filesystem::path, std::error_code> autostart_entry_path() {
  std::filesystem::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME"); // NOLINT(concurrency-mt-unsafe)
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME"); // NOLINT(concurrency-mt-unsafe)
    if (home == nullptr || !std::filesystem::path(home).is_absolute()) {
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    config = std::filesystem::path(home) / ".config";
  }
  return config / "autostart" / kAutostartEntryName;
}

std::expected<std::filesystem::path, std::error_code> running_executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::unexpected(error);
  }
  return path;
}

// The path /opt/a$b%c gives "/opt/a\\$b%%c", quotes included; a single backslash in the path
// becomes four.
std::string AutostartControl::autostart_command() const {
  // Inside a quoted Exec argument '"', '`', '$' and '\' take a backslash; the value
  // format then doubles every backslash, and '%' is doubled for the field codes.
  std::string command = "\"";
  for (const char c : executable_.string()) {
    switch (c) {
    case '"':
    case '`':
    case '$':
      command += "\\\\";
      command += c;
      break;
    case '\\':
      command += "\\\\\\\\";
      break;
    case '%':
      command += "%%";
      break;
    default:
      command += c;
    }
  }
  command += '"';
  return command;
}

std::expected<AutostartStatus, std::error_code> AutostartControl::read_autostart_status() const {
  const auto entry = autostart_entry_path();
  if (!entry) {
    return std::unexpected(entry.error());
  }
  std::ifstream file(*entry, std::ios::binary);
  if (!file) {
    std::error_code exists_error;
    // The stream does not say why it failed to open. Only a lookup that succeeds and finds nothing
    // means "not registered"; a file that exists but cannot be opened is reported as
    // permission_denied.
    if (!std::filesystem::exists(*entry, exists_error) && !exists_error) {
      return AutostartStatus{};
    }
    return std::unexpected(exists_error ? exists_error
                                        : std::make_error_code(std::errc::permission_denied));
  }
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  AutostartStatus status;
  status.present = true;
  status.stored_command = desktop_entry_exec(text);
  // Both sides are still escaped, so they compare directly; an entry without an Exec key is
  // present but does not match.
  status.matches = status.stored_command &&
                   encoding::unicode_lowercase(*status.stored_command) ==
                       encoding::unicode_lowercase(autostart_command());
  return status;
}

std::expected<void, std::error_code> AutostartControl::set_autostart(bool enabled) const {
  const auto entry = autostart_entry_path();
  if (!entry) {
    return std::unexpected(entry.error());
  }
  if (!enabled) {
    std::error_code error;
    std::filesystem::remove(*entry, error); // a missing entry is no error
    if (error) {
      return std::unexpected(error);
    }
    return {};
  }
  // A newline in the path would end the Exec line and turn the rest into further keys. Removal
  // returns before this check, so it works for any path.
  if (encoding::has_ascii_control(executable_.string())) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::error_code error;
  std::filesystem::create_directories(entry->parent_path(), error);
  if (error) {
    return std::unexpected(error);
  }
  const std::string text = "[Desktop Entry]\nType=Application\nName=Kestrum Server\nExec=" +
                           autostart_command() + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return replace_autostart_file(*entry, text);
}

} // namespace kestrum
