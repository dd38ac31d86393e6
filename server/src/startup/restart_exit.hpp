#pragma once

// The restart exit: how a restart request ends the process.
//
// Without a restart exit code the process restarts itself: once everything has been
// put away (the main database checkpointed, the standard-error tee stopped and the
// diagnostic log flushed), a replacement process is started with the same executable
// (/proc/self/exe) and the same arguments, and this process ends with 0 right after.
// The replacement is started only then, so it never runs beside a process that is still
// writing: it meets the data-root lock of this one for a moment at most, and the lock
// opener waits for it. It gets the real standard error (the tee has stopped), only the
// standard descriptors 0 to 2, and default signal handling.
//
// With a restart exit code (`serve --restart-exit-code`), the process ends with that
// code after the same preparation and leaves the restart to whatever started it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace kestrum {

// ---- Restart exit code cell ----------------------------------------------------------

// Sets the process-wide restart exit code (1 to 255, checked by the option parser).
// Returns 0 when the cell was empty and now holds `code`, or already held `code`;
// otherwise the code it already holds, which the caller reports as a conflict.
// Thread-safe; the cell is never cleared.
[[nodiscard]] std::uint8_t set_restart_exit_code(std::uint8_t code) noexcept;

// The restart exit code, when one is set.
[[nodiscard]] std::optional<std::uint8_t> restart_exit_code() noexcept;

// ---- Errors -----------------------------------------------------------------------------

// A struct with a `kind`; SpawnFailed carries the operating system's error.
struct RestartError {
  enum class Kind : std::uint8_t {
    ExecutablePathUnavailable, // the running executable or its arguments cannot be read
    SpawnFailed,
  };

  Kind kind = Kind::SpawnFailed;
  std::error_code os_error; // SpawnFailed

  friend bool operator==(const RestartError&, const RestartError&) = default;
};

// "current executable path is unavailable" or "failed to spawn new process: <os text>".
[[nodiscard]] std::string error_text(const RestartError& error);
// `ExecutablePathUnavailable` or `SpawnFailed(<os text>)`.
[[nodiscard]] std::string error_debug(const RestartError& error);

// ---- Restart ----------------------------------------------------------------------------

// A process to start: the program file and the whole argument vector (argv[0] first).
// Started without a shell.
struct ReplacementProcess {
  std::string executable;
  std::vector<std::string> arguments;

  friend bool operator==(const ReplacementProcess&, const ReplacementProcess&) = default;
};

// How the process ends after a restart request: the exit code, and the replacement to
// start just before exiting (none when the restart is left to the caller).
struct RestartPlan {
  std::uint8_t exit_code = 0;
  std::optional<ReplacementProcess> replacement;

  friend bool operator==(const RestartPlan&, const RestartPlan&) = default;
};

// Decides the restart: with a restart exit code, prints "KESTRUM_SELF_RESTART_DELEGATED
// exit_code=<code>" and plans that exit; otherwise plans a replacement from
// /proc/self/exe with this process's arguments (/proc/self/cmdline) and exit code 0.
// Fails with ExecutablePathUnavailable when either cannot be read. Starts nothing.
[[nodiscard]] std::expected<RestartPlan, RestartError> restart_process();

// ---- Restart after the ordered shutdown ------------------------------------------------

// A restart requested while `serve` runs (the administration page, the restart
// commands of operators) ends the process only after the ordered shutdown, so queued
// operation-log, channel-log and share-writer work is put away first: the request
// records its plan here and asks for the shutdown; the serve command, once the serve
// body has ended and the tee has stopped, finishes it with finish_restart_plan.

// Records `plan`; the first recorded plan wins (false for a later one). Thread-safe.
bool record_restart_plan(RestartPlan plan);
// The recorded plan, if any.
[[nodiscard]] std::optional<RestartPlan> recorded_restart_plan();
// Starts the plan's replacement, if any, and answers the plan's exit code; when the
// replacement cannot start, prints the error's display text as a plain line and
// answers 1.
[[nodiscard]] int finish_restart_plan(const RestartPlan& plan);

// Starts `process` with posix_spawn: no shell, the current environment, only
// descriptors 0 to 2 inherited, default signal handling and an empty signal mask.
// Returns its process id.
[[nodiscard]] std::expected<pid_t, RestartError>
spawn_replacement_process(const ReplacementProcess& process);

} // namespace kestrum
