/*
 * Turns point settings into balance changes for finished transfers, applies such changes to
 * accounts, and decides whether a download may start. The two move functions give a delta with an
 * active flag, the pair that the applying coroutine takes. That coroutine and the gate both push
 * their store access for balances onto a blocking pool, while the gate loads the settings on the
 * calling thread. Failures end in a log line and never reach the caller as an error.
 */
#include "delivery/transfers/registered_point_moves.hpp"

#include <expected>
#include <limits>
#include <utility>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {
namespace {

void log_point_move_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_POINTS_DEGRADED").field("error_id", error_id).emit();
}

} // namespace

boost::asio::awaitable<void> apply_registered_point_delta(const SessionRuntime& runtime,
                                                          std::string user, std::int64_t delta,
                                                          bool active) {
  if (!active || !runtime.point_store) {
    co_return;
  }
  // The job owns its store pointer and name, so nothing in it refers to this coroutine's frame
  // while another thread runs it.
  auto job = [store = runtime.point_store, user = std::move(user),
              delta]() -> std::expected<bool, AccountStoreError> {
    const auto applied = store->apply_delta(user, delta);
    // No registered account by that name: nothing to move.
    return applied || applied.error().kind == PointError::Kind::AccountNotFound;
  };
  bool moved = false;
  if (runtime.login_authority) {
    const auto ran = co_await runtime.login_authority->run_blocking(std::move(job));
    // False both when the pool could not run the job and when the job ran but the store refused
    // the change.
    moved = ran && *ran;
  } else {
    // Without a login authority the job runs inline. No path of the lambda returns an error, so
    // the dereference holds; adding one would need a test here.
    moved = *job();
  }
  if (!moved) {
    log_point_move_degraded("move-apply");
  }
}

TransferPointMove download_point_move(const PointSettings& settings) noexcept {
  const std::int64_t cost = settings.transfer_requester_cost;
  // The cost is never negative in usable settings; the saturation keeps -INT64_MIN out.
  const std::int64_t charge = cost == std::numeric_limits<std::int64_t>::min()
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : -cost;
  // The delta is filled in even when the move is off: a cost of 5 gives -5 with active true, or -5
  // with active false while points are disabled. Callers must pass the flag along with the delta.
  return {charge, settings.enabled && cost != 0};
}

TransferPointMove upload_point_move(const PointSettings& settings) noexcept {
  return {settings.transfer_sharer_reward, settings.enabled && settings.transfer_sharer_reward != 0};
}

boost::asio::awaitable<std::optional<std::int64_t>>
PointTransferGate::check_download(std::string sender_nick) {
  const auto settings = store_->load_settings();
  if (!settings || !*settings) {
    log_point_move_degraded("transfer-gate-settings");
    co_return std::nullopt;
  }
  if (!(*settings)->enabled) {
    co_return std::nullopt;
  }
  // Starts as a failed read, so a throw from the pool leaves an error here and takes the logged
  // path below.
  std::expected<std::int64_t, PointError> balance =
      std::unexpected(PointError::of(PointError::Kind::DatabaseBusy));
  auto read = [store = store_, nick = std::move(sender_nick)] { return store->read_balance(nick); };
  try {
    balance = co_await pool_->run(std::move(read));
  } catch (const std::exception&) {
    // The pool is shutting down: read as a failed balance read.
  }
  if (!balance) {
    if (balance.error().kind != PointError::Kind::AccountNotFound) {
      log_point_move_degraded("transfer-gate-balance");
    }
    co_return std::nullopt;
  }
  // The floor itself is refused: with a limit of 100, a balance of -100 is refused and -99 passes.
  if (*balance <= -(*settings)->negative_limit) {
    co_return (*settings)->channel_message_credit;
  }
  co_return std::nullopt;
}

} // namespace kestrum
