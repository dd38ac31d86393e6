#pragma once

// Keyed lanes: one unit of work at a time per key. Work that must not interleave with other
// work on the same thing (the changes of one user's account, keyed by the folded user
// name) runs in that key's lane; work on other keys does not wait for it.
//
// `enter` waits for the lane (fairly, in the order of arrival) and gives a turn that holds
// it until it is dropped. A lane exists only while some task holds or waits for it. Thread
// safe; copies of a KeyedLanes share its lanes. A task cancelled while it waits throws
// `operation_aborted` and leaves the lane as it was.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/async_semaphore.hpp"

namespace kestrum {

namespace keyed_lanes_detail {
struct State;
} // namespace keyed_lanes_detail

class LaneTurn {
public:
  LaneTurn() = default;
  LaneTurn(LaneTurn&&) noexcept = default;
  LaneTurn& operator=(LaneTurn&& other) noexcept;
  LaneTurn(const LaneTurn&) = delete;
  LaneTurn& operator=(const LaneTurn&) = delete;
  ~LaneTurn() { leave(); }

  // Gives the lane to the next task now. Idempotent.
  void leave() noexcept;

private:
  friend class KeyedLanes;
  LaneTurn(std::shared_ptr<keyed_lanes_detail::State> state, std::string key,
               SemaphorePermit permit) noexcept
      : state_(std::move(state)), key_(std::move(key)), permit_(std::move(permit)) {}

  std::shared_ptr<keyed_lanes_detail::State> state_;
  std::string key_;
  SemaphorePermit permit_;
};

class KeyedLanes {
public:
  KeyedLanes();

  // The lane of `key` (the caller folds the name), once every task that entered it
  // before has left.
  [[nodiscard]] boost::asio::awaitable<LaneTurn> enter(std::string key) const;

  // Lanes held or waited for right now; for tests.
  [[nodiscard]] std::size_t open_lanes() const;

private:
  std::shared_ptr<keyed_lanes_detail::State> state_;
};

} // namespace kestrum
