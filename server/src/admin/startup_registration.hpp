#pragma once

// GET and PUT /api/v1/admin/startup-registration: whether the server starts when the
// user logs in, and with which command; PUT {"enabled"} registers or unregisters it.
//
// Both answer {"supported": true, "enabled", "pointsHere", "registeredCommand" (text or
// null), "command", "startsThisDataRoot"}, or {"supported": false} without a backend or
// when the backend reports Unsupported (no home directory for the autostart entry).
// 503 {"error":"startup_registration_unavailable"} for an I/O failure or lost work, after
// the line "KESTRUM_STARTUP_REGISTRATION_DEGRADED error=<the error's text, or join>".
// PUT refuses a request without an administrator (401, empty) and, when its work ran,
// audits "admin.startup_registration.update" with target "enable" or "disable": success,
// rejected (Unsupported) or failure (I/O). The backend's work runs on the blocking-work
// pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "admin/admin_router.hpp"
#include "async/blocking_pool.hpp"
#include "observability/operation_log.hpp"
#include "platform/executable_location.hpp"

namespace kestrum {

struct AutostartError {
  enum class Kind : std::uint8_t { Unsupported, Io } kind = Kind::Io;
  std::error_code cause; // Io
};

// "autostart is not supported on this platform", "autostart I/O error: <cause>".
[[nodiscard]] std::string error_text(const AutostartError& error);

struct AutostartState {
  std::optional<std::string> registered_command; // none: nothing registered
  bool enabled = false;
  bool points_here = false; // the registered command is `command`, letter case ignored
};

// The autostart entry the routes read and write. Blocking; thread-safe.
class AutostartBackend {
public:
  virtual ~AutostartBackend() = default;
  [[nodiscard]] virtual std::expected<AutostartState, AutostartError> status() const = 0;
  [[nodiscard]] virtual std::expected<void, AutostartError> set_enabled(bool enabled) const = 0;
  // What registering stores: the executable's path in double quotes, no arguments.
  [[nodiscard]] virtual std::string command() const = 0;
  // Whether a start without arguments, which uses the executable's folder, runs on this
  // server's data root.
  [[nodiscard]] virtual bool starts_this_data_root() const = 0;
};

// The XDG autostart entry (platform/autostart_control.hpp) of the program at `location`
// (platform/executable_location.hpp), which starts this data root when the data root is
// the program's folder; a missing home directory is Unsupported.
[[nodiscard]] std::shared_ptr<const AutostartBackend>
xdg_autostart_backend(const ExecutableLocation& location);

struct StartupRegistrationState {
  BlockingPool* pool = nullptr;
  std::optional<OperationLog> operation_log;
  std::shared_ptr<const AutostartBackend> backend; // none: not supported
};

[[nodiscard]] AdminRouter startup_registration_router(StartupRegistrationState state);

} // namespace kestrum
