#include "runtime/access_rule_host_cache.hpp"

#include <mutex>
#include <utility>

namespace kestrum {

std::vector<IpAddress> AccessRuleHostCache::lookup(std::int64_t rule_id) const {
  const std::shared_lock lock(mutex_);
  const auto found = addresses_.find(rule_id);
  return found == addresses_.end() ? std::vector<IpAddress>{} : found->second;
}

void AccessRuleHostCache::replace(std::int64_t rule_id, std::vector<IpAddress> addresses) {
  const std::unique_lock lock(mutex_);
  addresses_.insert_or_assign(rule_id, std::move(addresses));
}

void AccessRuleHostCache::retain_rules(const std::unordered_set<std::int64_t>& rule_ids) {
  const std::unique_lock lock(mutex_);
  std::erase_if(addresses_, [&](const auto& entry) { return !rule_ids.contains(entry.first); });
}

} // namespace kestrum
