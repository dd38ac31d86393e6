#pragma once

// The point store's observer (points/point_balance_port.hpp) as the service start
// builds it: `QueuedPointBalanceObserver` only queues the change for the points relay
// task and returns at once: queueing never waits and never fails; once the relay task has ended (or never started because there is no link
// runtime) the change is dropped silently, and the store's own change still stands.
// Thread-safe: called from the blocking-work pool and from session tasks at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "delivery/directory/user_directory.hpp"
#include "links/relay_queue.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "points/point_balance_port.hpp"

namespace kestrum {

// A balance changed; the relay task reads the new balance itself.
struct PointBalanceChanged {
  std::string username;
  friend bool operator==(const PointBalanceChanged&, const PointBalanceChanged&) = default;
};

// A change by `delta` that left `balance`.
struct PointBalanceDelta {
  std::string username;
  AccountId user_id{};
  std::int64_t delta = 0;
  std::int64_t balance = 0;
  friend bool operator==(const PointBalanceDelta&, const PointBalanceDelta&) = default;
};

using PointRelayEvent = std::variant<PointBalanceChanged, PointBalanceDelta>;

class QueuedPointBalanceObserver final : public PointBalanceObserver {
public:
  // `directory` answers for local sessions and for users behind links alike; null for a
  // service without one.
  QueuedPointBalanceObserver(RelaySender<PointRelayEvent> relay,
                             std::shared_ptr<const UserDirectory> directory)
      : relay_(std::move(relay)), directory_(std::move(directory)) {}

  void balance_changed(std::string_view username) override;
  // A linked server holds the balance when the user is not on a local session and the
  // entry of the link that owns the user's presence carries points figures. A user here
  // (or nowhere) has the balance here, and so does everyone without a directory. The directory's locks cannot be left broken,
  // so the lookup never fails.
  [[nodiscard]] std::optional<bool> balance_owner_is_remote(std::string_view username) const override;
  void forward_balance_change(const AccountId& user_id, std::string_view username,
                              std::int64_t delta, std::int64_t balance) override;

private:
  RelaySender<PointRelayEvent> relay_;
  std::shared_ptr<const UserDirectory> directory_;
};

} // namespace kestrum
