#pragma once

// AutostartControl: makes the server start at the user's log-in, without a command word
// (resident mode), through an XDG autostart entry.
//
// The entry is the file "kestrum-server.desktop" in "$XDG_CONFIG_HOME/autostart", or in
// "$HOME/.config/autostart" when XDG_CONFIG_HOME is unset, empty or not absolute (the
// directory is looked up on every call). Its "Exec" key holds `autostart_command`: the
// executable's path between double quotes, no arguments, with the characters that the
// desktop entry format reserves escaped. The entry is registered when the file exists.
//
// Errors are the operating system's (std::error_code): the file could not be read,
// written or removed, or no home directory is known (ENOENT). An executable path holding
// a control character cannot be written into an entry: std::errc::invalid_argument.
//
// The operations block on the file system: asynchronous callers run them on the
// blocking-work pool. They keep no state between calls; a registration is written to a
// temporary file with mode 0600 and renamed over the entry, so a reader never sees half
// an entry.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace kestrum {

inline constexpr std::string_view kAutostartEntryName = "kestrum-server.desktop";

// What the entry holds now.
struct AutostartStatus {
  std::optional<std::string> stored_command; // the entry's Exec value, when it has one
  bool present = false;                      // the entry file exists
  bool matches = false; // the Exec value equals autostart_command, letter case ignored

  friend bool operator==(const AutostartStatus&, const AutostartStatus&) = default;
};

// The path of the entry file under the current environment; ENOENT without a home.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> autostart_entry_path();

// The path of the running executable (/proc/self/exe resolved).
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> running_executable_path();

class AutostartControl {
public:
  explicit AutostartControl(std::filesystem::path executable) : executable_(std::move(executable)) {}

  [[nodiscard]] std::expected<AutostartStatus, std::error_code> read_autostart_status() const;

  // Registers the entry (enabled) or removes it; removing a missing entry succeeds.
  [[nodiscard]] std::expected<void, std::error_code> set_autostart(bool enabled) const;

  // The Exec value of this executable's entry, e.g. "/opt/kestrum/kestrum-server" in
  // double quotes.
  [[nodiscard]] std::string autostart_command() const;

private:
  std::filesystem::path executable_;
};

} // namespace kestrum
