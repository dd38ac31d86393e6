#pragma once

// The points a registered user's own events move (a channel message's credit, the cost
// or reward of a finished transfer the user reports) and the gate that keeps users at
// the floor from starting downloads. Best-effort: a failure is logged as
// "KESTRUM_POINTS_DEGRADED error_id=<id>" and the event goes on as if points were off;
// a user without a registered account moves nothing and is never refused.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "delivery/gates/transfer_context.hpp"

namespace kestrum {

class BlockingPool;
class PointStore;
struct SessionRuntime;
struct PointSettings;

// Applies `delta` to the balance of the registered account `user` (the floor clamps a
// charge) on the login authority's blocking pool; nothing when `active` is false or the
// runtime has no point store. The runtime must outlive the call.
[[nodiscard]] boost::asio::awaitable<void>
apply_registered_point_delta(const SessionRuntime& runtime, std::string user, std::int64_t delta,
                             bool active);

// The charge of a finished download and the reward of a finished upload, with whether
// each applies (points on and a value other than 0). The charge is the cost negated,
// saturating at the largest signed value.
struct TransferPointMove {
  std::int64_t delta = 0;
  bool active = false;
};
[[nodiscard]] TransferPointMove download_point_move(const PointSettings& settings) noexcept;
[[nodiscard]] TransferPointMove upload_point_move(const PointSettings& settings) noexcept;

// The download gate: a registered user whose balance is at or below the floor
// (-negativeLimit) is refused with the credit one channel message earns, while points
// are on. The balance is read on `pool`, which must outlive the gate. Unusable settings
// log "transfer-gate-settings", a failed read "transfer-gate-balance"; both let the
// request go on.
class PointTransferGate final : public TransferPointsHook {
public:
  PointTransferGate(std::shared_ptr<const PointStore> store, BlockingPool& pool)
      : store_(std::move(store)), pool_(&pool) {}

  [[nodiscard]] boost::asio::awaitable<std::optional<std::int64_t>>
  check_download(std::string sender_nick) override;

private:
  std::shared_ptr<const PointStore> store_;
  BlockingPool* pool_;
};

} // namespace kestrum
