/*
 * Runs the registry's shared-file lookup as a job on the login authority and turns a failed job
 * into an empty result.
 */
#include "channels/member_share_count_read.hpp"

#include <expected>
#include <utility>

#include "accounts/login_auth.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

boost::asio::awaitable<std::optional<std::uint64_t>>
read_member_share_count(const SessionRuntime& runtime, SessionHandle session) {
  if (!runtime.registry || !runtime.login_authority) {
    co_return std::nullopt;
  }
  // The registry pointer and the session are captured by value, so the job holds no reference to
  // `runtime` while it runs.
  auto job = [registry = runtime.registry,
              session]() -> std::expected<std::optional<std::uint64_t>, AccountStoreError> {
    return registry->shared_file_count(session);
  };
  auto count = co_await runtime.login_authority->run_blocking(std::move(job));
  if (!count) {
    co_return std::nullopt;
  }
  co_return *count;
}

} // namespace kestrum
