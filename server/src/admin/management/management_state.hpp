#pragma once

// ManagementState: what every management handler is given (copies share everything):
// the operation log that audits changes (none: changes are made the same and nothing
// is recorded), the backend, the cursor store with its signing key, and the pool on
// which the backend's synchronous work runs.
//
// The actions that change a registered account (set level, delete) are here because
// several routes share them: each looks the account's user name up first (a failure
// ends it unaudited), runs the backend's operation, and audits the result under the
// actor's name once it has finished; the audit never changes the outcome.
//   set_registered_level_action   audits "admin.user.level" with "<name> <level>"
//   delete_registered_user_action audits "admin.user.delete" with the name; when done,
//                                 disconnects the user, which counts as done when the
//                                 user is not online (unaudited) and is otherwise
//                                 audited as "admin.user.disconnect" and answered

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "admin/management/list_cursor_store.hpp"
#include "admin/management/management_backend.hpp"
#include "async/blocking_pool.hpp"
#include "observability/operation_log.hpp"

namespace kestrum {

struct ManagementState {
  std::optional<OperationLog> operation_log;
  std::shared_ptr<ManagementBackend> backend;
  std::shared_ptr<ListCursorStore> cursors;
  CursorSigningKey signing_key{};
  BlockingPool* pool = nullptr;
};

// A state with a fresh cursor store and a key from the system random source; none
// when no key can be drawn.
[[nodiscard]] std::optional<ManagementState>
make_management_state(std::shared_ptr<ManagementBackend> backend, BlockingPool& pool,
                      std::optional<OperationLog> operation_log);

// Records the audit event of a management change when the state has a log; `state`
// only for toggles that succeeded.
void audit_management_change(const ManagementState& state, std::string_view actor,
                             AuditAction action, std::string_view target, ManagementOutcome outcome,
                             std::optional<bool> toggled = std::nullopt);

// The account's user name, looked up on the pool (a failed job: Unavailable).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, ManagementOutcome>>
lookup_registered_username(ManagementState state, Uuid id);

[[nodiscard]] boost::asio::awaitable<ManagementOutcome>
set_registered_level_action(ManagementState state, std::string actor, Uuid id, std::uint8_t level);

[[nodiscard]] boost::asio::awaitable<ManagementOutcome>
delete_registered_user_action(ManagementState state, std::string actor, Uuid id);

// The backend's add_ban, audited as "admin.ban.add" with the mask.
[[nodiscard]] boost::asio::awaitable<ManagementOutcome>
add_ban_action(ManagementState state, std::string actor, std::string mask,
               std::optional<std::uint64_t> duration_secs, std::string reason);

} // namespace kestrum
