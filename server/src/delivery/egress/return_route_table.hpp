#pragma once

// ReturnRouteTable: the table behind return routes (return_routes.hpp), held by the
// delivery service (UserEgress) and shared by its copies. Two maps under one mutex:
//
//   - the pending map: (target key, requester key) -> route and the time it was
//     recorded. Nothing is recorded until a lifetime is installed; each recording first
//     removes every entry at least a lifetime old, and such an entry is never found.
//   - the transfer map: target key -> records (requester key, request text, route),
//     oldest first; a target keeps at most kTransferRecordsPerTarget records, a new one
//     beyond that dropping the oldest, and a replaced record becomes the newest.
//
// Time comes from the given clock (the steady clock by default), so an expiry is never
// upset by a change of the wall clock. Thread-safe; the mutex is held for one operation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/link_slot.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

struct LocalReturnRoute {
  SessionHandle handle;
  friend bool operator==(const LocalReturnRoute&, const LocalReturnRoute&) = default;
};
// A requester behind a link, answered through the link and its home-server slot.
using RemoteReturnRoute = LinkSlot;
using ReturnRoute = std::variant<LocalReturnRoute, RemoteReturnRoute>;

// The pending lifetime the service start installs.
inline constexpr std::chrono::milliseconds kPendingReturnRouteLifetime{300'000};

class ReturnRouteTable {
public:
  static constexpr std::size_t kTransferRecordsPerTarget = 256;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock`: the time of recordings and lookups (the steady clock when empty).
  explicit ReturnRouteTable(Clock clock = {});

  // Installs the pending lifetime; until then nothing is recorded in the pending map.
  void install_lifetime(std::chrono::milliseconds lifetime);
  [[nodiscard]] std::optional<std::chrono::milliseconds> lifetime() const;

  // Pending map. Recording sweeps expired entries first.
  void record_pending(const std::string& target_key, const std::string& requester_key,
                      ReturnRoute route);
  void forget_pending(const std::string& target_key, const std::string& requester_key);
  [[nodiscard]] std::optional<ReturnRoute> find_pending(const std::string& target_key,
                                                        const std::string& requester_key,
                                                        bool take);

  // Transfer map. With `current_links` (the target's remote entries, as (link id, slot)),
  // the target's remote records of other links are dropped first.
  void record_transfer(const std::string& target_key, const std::string& requester_key,
                       std::string text, ReturnRoute route,
                       const std::optional<std::vector<RemoteReturnRoute>>& current_links);
  [[nodiscard]] std::optional<ReturnRoute> find_transfer(const std::string& target_key,
                                                         const std::string& requester_key,
                                                         std::string_view text, bool take);
  // Drops the target's remote records of links not in `current_links` and, with a
  // handle, its local records and pending routes of that terminal.
  void forget(const std::string& target_key, const std::vector<RemoteReturnRoute>& current_links,
              const std::optional<SessionHandle>& handle);

  [[nodiscard]] std::size_t pending_count() const;
  [[nodiscard]] std::size_t transfer_count(const std::string& target_key) const;

private:
  struct Pending {
    ReturnRoute route;
    std::chrono::steady_clock::time_point at;
  };
  struct TransferRecord {
    std::string requester_key;
    std::string text;
    ReturnRoute route;
  };
  [[nodiscard]] std::chrono::steady_clock::time_point now() const;
  [[nodiscard]] bool expired(const Pending& entry, std::chrono::steady_clock::time_point now) const;

  Clock clock_;
  mutable std::mutex mutex_;
  std::optional<std::chrono::milliseconds> lifetime_;
  std::map<std::pair<std::string, std::string>, Pending> pending_;
  // Oldest first.
  std::map<std::string, std::vector<TransferRecord>, std::less<>> transfers_;
};

} // namespace kestrum
