#pragma once

// LoopBalancer: which event loop (async/event_loop.hpp) an accepted connection lives on.
// A connection stays on its loop for its whole life, so the balancer places each new one
// on the loop with the fewest live connections, ties going to the loops in turn from the
// one after the last pick: connections that end unevenly are made up by the next ones.
//
// One balancer is shared by every OpenNap listener of the service, so the loops are
// balanced over all of them. pick() and place() may be called from any thread (each
// listener's accept loop calls them on its own); a LoopPlacement, which counts one
// connection on its loop until it is dropped, may be dropped on any thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace kestrum {

class LoopBalancer;

// One live connection on a loop; takes itself off the count when dropped. Move-only.
class LoopPlacement {
public:
  LoopPlacement() = default;
  LoopPlacement(LoopPlacement&& other) noexcept;
  LoopPlacement& operator=(LoopPlacement&& other) noexcept;
  LoopPlacement(const LoopPlacement&) = delete;
  LoopPlacement& operator=(const LoopPlacement&) = delete;
  ~LoopPlacement();

private:
  friend class LoopBalancer;
  LoopPlacement(std::shared_ptr<LoopBalancer> balancer, std::size_t loop) noexcept
      : balancer_(std::move(balancer)), loop_(loop) {}
  void release() noexcept;

  std::shared_ptr<LoopBalancer> balancer_;
  std::size_t loop_ = 0;
};

class LoopBalancer : public std::enable_shared_from_this<LoopBalancer> {
public:
  // A balancer over `loops` loops (at least 1).
  [[nodiscard]] static std::shared_ptr<LoopBalancer> create(std::size_t loops);

  [[nodiscard]] std::size_t loop_count() const noexcept { return live_.size(); }

  // The loop for the next connection (by the rule above); counts nothing yet.
  [[nodiscard]] std::size_t pick() noexcept;
  // Counts one connection on `loop` (below loop_count()) until the placement is dropped.
  [[nodiscard]] LoopPlacement place(std::size_t loop);

  // Live connections on `loop` right now; for tests and the status view.
  [[nodiscard]] std::size_t live(std::size_t loop) const noexcept {
    return live_[loop].load(std::memory_order_relaxed);
  }

private:
  friend class LoopPlacement;
  explicit LoopBalancer(std::size_t loops) : live_(loops == 0 ? 1 : loops) {}

  std::vector<std::atomic<std::size_t>> live_;
  std::atomic<std::size_t> next_{0};
};

} // namespace kestrum
