#pragma once

// The restart exit: how a restart request ends the running server.
//
// Without a restart exit code the server restarts in place: once everything has been
// put away (the ordered shutdown, the data root released, the standard-error tee
// stopped and the diagnostic log flushed), the process replaces its program by a fresh
// image of the same executable (/proc/self/exe) with the same arguments and
// environment (platform/process_image.hpp). It stays the process its starter watches
// (the same id, terminal and standard streams), so Ctrl-C, job control, `make run` and
// a service manager keep owning the restarted server. The new image starts only then,
// so it never runs beside an old one that is still writing, and it gets only the
// standard descriptors 0 to 2.
//
// With a restart exit code (`serve --restart-exit-code`), the process ends with that
// code after the same preparation and leaves the restart to whatever started it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

// A struct with a `kind`; StartFailed carries the operating system's error.
struct RestartError {
  enum class Kind : std::uint8_t {
    ExecutablePathUnavailable, // the running executable or its arguments cannot be read
    StartFailed,               // the new image could not be started
  };

  Kind kind = Kind::StartFailed;
  std::error_code os_error; // StartFailed

  friend bool operator==(const RestartError&, const RestartError&) = default;
};

// "current executable path is unavailable" or "failed to spawn new process: <os text>".
[[nodiscard]] std::string error_text(const RestartError& error);
// `ExecutablePathUnavailable` or `StartFailed(<os text>)`.
[[nodiscard]] std::string error_debug(const RestartError& error);

// ---- Restart ----------------------------------------------------------------------------

// The program a restart starts in place of this one: the program file and the whole
// argument vector (argv[0] first). Started without a shell.
struct ReplacementImage {
  std::string executable;
  std::vector<std::string> arguments;

  friend bool operator==(const ReplacementImage&, const ReplacementImage&) = default;
};

// How the process ends after a restart request: the exit code, or the image that
// replaces it (none when the restart is left to the caller).
struct RestartPlan {
  std::uint8_t exit_code = 0;
  std::optional<ReplacementImage> replacement;

  friend bool operator==(const RestartPlan&, const RestartPlan&) = default;
};

// Decides the restart: with a restart exit code, prints "KESTRUM_SELF_RESTART_DELEGATED
// exit_code=<code>" and plans that exit; otherwise plans the image /proc/self/exe with
// this process's arguments (/proc/self/cmdline). Fails with ExecutablePathUnavailable
// when either cannot be read. Starts nothing.
[[nodiscard]] std::expected<RestartPlan, RestartError> restart_process();

// ---- Restart after the ordered shutdown ------------------------------------------------

// A restart requested while `serve` runs (the administration page, the restart
// commands of operators) ends the server only after the ordered shutdown, so queued
// operation-log, channel-log and share-writer work is put away first: the request
// records its plan here and asks for the shutdown; the program's entry, once the
// command has ended (the serve body, the runtime, the tee, and resident mode's output
// capture), finishes it with finish_restart_plan.

// Records `plan`; the first recorded plan wins (false for a later one). Thread-safe.
bool record_restart_plan(RestartPlan plan);
// The recorded plan, if any.
[[nodiscard]] std::optional<RestartPlan> recorded_restart_plan();
// Replaces the program by the plan's image, if any, and then does not return; answers
// the plan's exit code when the plan has no image. When the image cannot start, prints
// the error's display text ("failed to spawn new process: ...") as a plain line and
// answers 1. Call it on the main thread once nothing else runs.
[[nodiscard]] int finish_restart_plan(const RestartPlan& plan);

} // namespace kestrum
