#pragma once

// PointBalanceObserver: how the point store, which knows nothing of server links, lets
// linked servers learn of changed balances, and asks whether a user is online anywhere.
// The store holds an optional observer and calls it after a committed change.
//
// The observer the service start builds (`QueuedPointBalanceObserver`) only queues the
// change for the points relay task and returns at once: queueing never waits and never
// fails; once the relay task has ended (or never started because there is no link
// runtime) the change is dropped silently, and the store's own change still stands.
// Thread-safe: called from the blocking-work pool and from session tasks at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "delivery/user_directory.hpp"
#include "links/relay_queue.hpp"
#include "persistence/account_rows.hpp"

namespace kestrum {

class SessionRegistry;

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

// Where a user is online, as the point store asks it.
enum class OnlinePresence : std::uint8_t {
  NotOnline = 0,
  Online = 1,
  Unknown = 2, // the lookup failed; the store's lookup fails too
};

class PointBalanceObserver {
public:
  virtual ~PointBalanceObserver() = default;
  virtual void notify_balance_changed(std::string_view username) = 0;
  [[nodiscard]] virtual OnlinePresence is_online(std::string_view username) const = 0;
  virtual void notify_delta(const AccountId& user_id, std::string_view username,
                            std::int64_t delta, std::int64_t balance) = 0;
};

class QueuedPointBalanceObserver final : public PointBalanceObserver {
public:
  // `directory` answers for local sessions and for users behind links alike. A service
  // that has no user directory gives null and its session registry in `sessions`
  // instead, which knows the local sessions only.
  QueuedPointBalanceObserver(RelaySender<PointRelayEvent> relay,
                             std::shared_ptr<const UserDirectory> directory,
                             std::shared_ptr<const SessionRegistry> sessions = nullptr)
      : relay_(std::move(relay)), directory_(std::move(directory)),
        sessions_(std::move(sessions)) {}

  void notify_balance_changed(std::string_view username) override;
  // Online when the directory finds the user on a local session or behind a link;
  // without a directory, when the registry holds a committed terminal of the user (and
  // NotOnline without either). The directory's and the registry's locks cannot be left
  // broken, so Unknown does not arise here.
  [[nodiscard]] OnlinePresence is_online(std::string_view username) const override;
  void notify_delta(const AccountId& user_id, std::string_view username, std::int64_t delta,
                    std::int64_t balance) override;

private:
  RelaySender<PointRelayEvent> relay_;
  std::shared_ptr<const UserDirectory> directory_;
  std::shared_ptr<const SessionRegistry> sessions_;
};

} // namespace kestrum
