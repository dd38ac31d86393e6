#pragma once

// TransferRequestLimiter: the flood limit of transfer requests. Requests are counted per
// user name (folded to its Unicode lower-case key) within a window; a user who goes over
// the configured count gets the configured measure: its requests are refused for a while
// (block), or it is demoted to Leech, or banned (the verdict is enforced by
// transfer_flood_enforcement.hpp).
//
// Per name: the start of the counting window, the end of a running block, and the count.
// A check (with the live settings read once, under their read lock, before the map's
// mutex is taken; the mutex is held for the whole decision, so concurrent requests of one
// user are counted one by one):
//   - settings disabled: allowed, nothing counted;
//   - an exempt request (an operator, or a request the caller marks exempt) restarts an
//     expired window and is counted, but never gets a verdict;
//   - a running block answers the method's verdict without counting; an ended block is
//     cleared and the window restarts; otherwise an expired window restarts;
//   - a request that does not count is allowed; one within the count is counted and
//     allowed; the one beyond it starts a block of the configured length and answers the
//     method's verdict (a count of 0 blocks the first counted request).
// Verdicts (TransferFloodVerdict): Allowed, or the block method's Blocked, Demote or Ban,
// with the settings' ban minutes.
//
// Entries of names whose window has expired and that are not blocked act exactly as new
// ones, so they are swept out (amortised: when the map has doubled since the last sweep)
// and the map does not grow with every name ever seen.
//
// Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "delivery/gates/transfer_context.hpp"
#include "settings/live_settings_cells.hpp"

namespace kestrum {

class TransferRequestLimiter final : public TransferFloodCheck {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The map is first swept once it holds this many names.
  static constexpr std::size_t kFirstSweepSize = 1024;

  // Over the live settings cell; `clock` is the monotonic time (the steady clock when
  // empty).
  explicit TransferRequestLimiter(LockedCell<TransferRequestLimit> settings, Clock clock = {});

  [[nodiscard]] TransferFloodVerdict check(std::string_view sender_nick, bool exempt,
                                           bool count) override;

  // The names the limiter holds an entry for.
  [[nodiscard]] std::size_t entry_count() const;

private:
  struct Entry {
    std::chrono::steady_clock::time_point window_start;
    std::optional<std::chrono::steady_clock::time_point> blocked_until;
    std::uint32_t count = 0;
  };
  void sweep_locked(std::chrono::steady_clock::time_point now, std::chrono::seconds window);

  LockedCell<TransferRequestLimit> settings_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t sweep_at_ = kFirstSweepSize;
};

} // namespace kestrum
