#pragma once

// Restarting and stopping the server from the administration page.
//
//   GET  /api/v1/admin/server-process           {"connectedUsers": n}, or 503
//                                               "connected_users_unavailable"
//   POST /api/v1/admin/server-process/restart   202 {}; 409 "already_stopping";
//                                               503 "restart_failed"
//   POST /api/v1/admin/server-process/shutdown  202 {}; 409 "already_stopping"
//
// Restart and shutdown share one stopping flag: of two requests at the same moment one
// is accepted and the other answers 409, and so does every later one, unless a restart
// failed to start (which clears the flag again, is audited as a failure and writes
// "KESTRUM_SELF_RESTART_DEGRADED spawn-failed error=<text>"). Either request begins the
// ordered shutdown, so queued work is put away before the process ends or restarts.
// Accepted requests are audited ("server.restart", "server.shutdown", target
// "server-process") with the acting administrator; request bodies are ignored.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "admin/admin_router.hpp"
#include "observability/operation_log.hpp"

namespace kestrum {

struct ServerProcessState {
  std::optional<OperationLog> operation_log;
  // Users a stop would disconnect; none when the count cannot be taken.
  std::function<std::optional<std::uint64_t>()> connected_users;
  // Starts the restart; the display text of the failure when it cannot.
  std::function<std::expected<void, std::string>()> restart;
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  // Begins the ordered shutdown.
  std::function<void()> shutdown;
};

[[nodiscard]] AdminRouter server_process_router(ServerProcessState state);

} // namespace kestrum
