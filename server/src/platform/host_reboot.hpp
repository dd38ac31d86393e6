#pragma once

// Rebooting the host machine, for the administration's forced-reboot action.
//
// The reboot is the system's own reboot command, started directly from an argument
// vector (never through a shell, never looked up on PATH) by a `CommandLauncher`, and
// waited for. Production uses `system_command_launcher()`; tests pass a fake launcher,
// so no test ever reboots anything.
//
// The command is "/sbin/shutdown -r now": an immediate reboot that still runs the
// system's orderly shutdown (services are stopped, every remaining process is
// terminated without asking anyone, file systems are synced and unmounted). That is
// what a forced restart of a Windows host ("shutdown /r /t 0 /f") does; the stronger
// forms ("reboot -f", "systemctl reboot --force") skip stopping the other services and
// could lose their data. "/sbin/shutdown" exists on both systemd hosts (where it hands
// the request to systemd) and SysV-init hosts.
//
// Blocking: both functions wait for the command; call them on the blocking-work pool.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrum {

// Starts programs and waits for them.
class CommandLauncher {
public:
  CommandLauncher() = default;
  CommandLauncher(const CommandLauncher&) = delete;
  CommandLauncher& operator=(const CommandLauncher&) = delete;
  virtual ~CommandLauncher() = default;

  // Starts `program` (an absolute path) with `arguments` (not counting the program
  // name itself), waits for it to end and returns its exit status. A program ended by a
  // signal reports 128 + the signal number, as shells do. Returns the operating
  // system's error when the program could not be started (ENOENT for a missing one).
  [[nodiscard]] virtual std::expected<int, std::error_code>
  run(std::string_view program, std::span<const std::string_view> arguments) = 0;
};

// The launcher that spawns real processes (posix_spawn, signal handling of the child
// reset to the defaults, the server's environment). Thread-safe: one shared instance.
[[nodiscard]] CommandLauncher& system_command_launcher();

inline constexpr std::string_view kRebootProgram = "/sbin/shutdown";
inline constexpr std::string_view kRebootArguments[] = {"-r", "now"};

// Why the reboot command failed. A struct with a `kind` and the field of that kind:
//   LaunchFailed  `launch_error`: the operating system's error starting the command.
//   ExitStatus    `exit_status`: the command ran and ended with this non-zero status.
// Display texts (error_text), the whole detail of the reboot job's failure line:
//   LaunchFailed  "failed to spawn reboot command: " and the system's message, e.g.
//                 "No such file or directory";
//   ExitStatus    "reboot command exited with " and the status in decimal.
struct RebootError {
  enum class Kind : std::uint8_t { LaunchFailed, ExitStatus };
  Kind kind = Kind::LaunchFailed;
  std::error_code launch_error;
  int exit_status = 0;

  [[nodiscard]] static RebootError launch_failed(std::error_code error) {
    return RebootError{Kind::LaunchFailed, error, 0};
  }
  [[nodiscard]] static RebootError exited_with(int status) {
    return RebootError{Kind::ExitStatus, {}, status};
  }

  friend bool operator==(const RebootError&, const RebootError&) = default;
};

[[nodiscard]] std::string error_text(const RebootError& error);
// "LaunchFailed(2)" with the error number, "ExitStatus(1)".
[[nodiscard]] std::string error_debug(const RebootError& error);

// Runs the reboot command through `launcher`: nothing on exit status 0, otherwise the
// error above.
[[nodiscard]] std::expected<void, RebootError> reboot_host(CommandLauncher& launcher);

} // namespace kestrum
