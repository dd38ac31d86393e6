#include "delivery/egress/return_route_table.hpp"

#include <algorithm>
#include <iterator>

namespace kestrum {
namespace {

bool among(const std::vector<RemoteReturnRoute>& links, const RemoteReturnRoute& route) {
  return std::find(links.begin(), links.end(), route) != links.end();
}

} // namespace

ReturnRouteTable::ReturnRouteTable(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ReturnRouteTable::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool ReturnRouteTable::expired(const Pending& entry,
                               std::chrono::steady_clock::time_point when) const {
  return !lifetime_ || when - entry.at >= *lifetime_;
}

void ReturnRouteTable::install_lifetime(std::chrono::milliseconds lifetime) {
  const std::lock_guard lock(mutex_);
  lifetime_ = lifetime;
}

std::optional<std::chrono::milliseconds> ReturnRouteTable::lifetime() const {
  const std::lock_guard lock(mutex_);
  return lifetime_;
}

void ReturnRouteTable::record_pending(const std::string& target_key,
                                      const std::string& requester_key, ReturnRoute route) {
  const auto when = now();
  const std::lock_guard lock(mutex_);
  if (!lifetime_) {
    return;
  }
  std::erase_if(pending_, [&](const auto& item) { return expired(item.second, when); });
  pending_.insert_or_assign(std::pair{target_key, requester_key}, Pending{route, when});
}

void ReturnRouteTable::forget_pending(const std::string& target_key,
                                      const std::string& requester_key) {
  const std::lock_guard lock(mutex_);
  pending_.erase(std::pair{target_key, requester_key});
}

std::optional<ReturnRoute> ReturnRouteTable::find_pending(const std::string& target_key,
                                                          const std::string& requester_key,
                                                          bool take) {
  const auto when = now();
  const std::lock_guard lock(mutex_);
  const auto found = pending_.find(std::pair{target_key, requester_key});
  if (found == pending_.end() || expired(found->second, when)) {
    return std::nullopt;
  }
  ReturnRoute route = found->second.route;
  if (take) {
    pending_.erase(found);
  }
  return route;
}

void ReturnRouteTable::record_transfer(
    const std::string& target_key, const std::string& requester_key, std::string text,
    ReturnRoute route, const std::optional<std::vector<RemoteReturnRoute>>& current_links) {
  const std::lock_guard lock(mutex_);
  std::vector<TransferRecord>& records = transfers_[target_key];
  if (current_links) {
    std::erase_if(records, [&](const TransferRecord& record) {
      const auto* remote = std::get_if<RemoteReturnRoute>(&record.route);
      return remote != nullptr && !among(*current_links, *remote);
    });
  }
  std::erase_if(records, [&](const TransferRecord& record) {
    return record.requester_key == requester_key && record.text == text;
  });
  if (records.size() >= kTransferRecordsPerTarget) {
    records.erase(records.begin(),
                  records.begin() + static_cast<std::ptrdiff_t>(records.size() -
                                                                kTransferRecordsPerTarget + 1));
  }
  records.push_back(TransferRecord{requester_key, std::move(text), route});
}

std::optional<ReturnRoute> ReturnRouteTable::find_transfer(const std::string& target_key,
                                                           const std::string& requester_key,
                                                           std::string_view text, bool take) {
  const std::lock_guard lock(mutex_);
  const auto set = transfers_.find(target_key);
  if (set == transfers_.end()) {
    return std::nullopt;
  }
  auto& records = set->second;
  const auto found = std::find_if(records.begin(), records.end(), [&](const TransferRecord& r) {
    return r.requester_key == requester_key && r.text == text;
  });
  if (found == records.end()) {
    return std::nullopt;
  }
  ReturnRoute route = found->route;
  if (take) {
    records.erase(found);
    if (records.empty()) {
      transfers_.erase(set);
    }
  }
  return route;
}

void ReturnRouteTable::forget(const std::string& target_key,
                              const std::vector<RemoteReturnRoute>& current_links,
                              const std::optional<SessionHandle>& handle) {
  const std::lock_guard lock(mutex_);
  if (handle) {
    // The target's pending routes to the leaving terminal go too: the answer must not
    // wait for a terminal that is gone.
    for (auto it = pending_.lower_bound(std::pair{target_key, std::string{}});
         it != pending_.end() && it->first.first == target_key;) {
      const auto* local = std::get_if<LocalReturnRoute>(&it->second.route);
      it = local != nullptr && local->handle == *handle ? pending_.erase(it) : std::next(it);
    }
  }
  const auto set = transfers_.find(target_key);
  if (set == transfers_.end()) {
    return;
  }
  std::erase_if(set->second, [&](const TransferRecord& record) {
    if (const auto* remote = std::get_if<RemoteReturnRoute>(&record.route)) {
      return !among(current_links, *remote);
    }
    return handle && std::get<LocalReturnRoute>(record.route).handle == *handle;
  });
  if (set->second.empty()) {
    transfers_.erase(set);
  }
}

std::size_t ReturnRouteTable::pending_count() const {
  const std::lock_guard lock(mutex_);
  return pending_.size();
}

std::size_t ReturnRouteTable::transfer_count(const std::string& target_key) const {
  const std::lock_guard lock(mutex_);
  const auto set = transfers_.find(target_key);
  return set == transfers_.end() ? 0 : set->second.size();
}

} // namespace kestrum
