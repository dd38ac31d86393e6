#pragma once

// The addresses that the host names of access rules resolved to, by rule id. The
// access-rule DNS refresh writes it once an hour; the login intake reads it for every
// connecting client (access_rules.hpp, ResolvedAddressLookup), so a lookup in progress
// never holds readers up: the lock is taken per rule replaced and once for the pruning,
// never across a lookup. Thread-safe.

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/network_address.hpp"

namespace kestrum {

class AccessRuleHostCache {
public:
  // The rule's addresses, empty when it has none.
  [[nodiscard]] std::vector<IpAddress> lookup(std::int64_t rule_id) const;
  void replace(std::int64_t rule_id, std::vector<IpAddress> addresses);
  // Drops every rule not in `rule_ids`.
  void retain_rules(const std::unordered_set<std::int64_t>& rule_ids);

private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::int64_t, std::vector<IpAddress>> addresses_;
};

} // namespace kestrum
