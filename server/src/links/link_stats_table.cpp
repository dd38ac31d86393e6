/*
 * Guards one ordered map with one mutex: writers replace or erase an entry, and both readers take
 * the same lock and return values that do not refer to the map.
 */
#include "links/link_stats_table.hpp"

namespace kestrum {

void LinkStatsTable::record(std::uint32_t link_id, LinkStats stats) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(link_id, stats);
}

void LinkStatsTable::remove(std::uint32_t link_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(link_id);
}

LinkServerCountSum sum_link_server_counts(const LinkStatsTable& table) {
  std::lock_guard lock(table.mutex_);
  LinkServerCountSum sum;
  for (const auto& [link_id, stats] : table.entries_) {
    // A zero count ends the sum as a negative one does: 3, 0, 5 gives 3, not complete.
    if (stats.servers <= 0) {
      return sum;
    }
    sum.servers += static_cast<std::uint64_t>(stats.servers);
  }
  sum.complete = !table.entries_.empty();
  return sum;
}

std::vector<std::pair<std::uint32_t, LinkStats>> link_stats_entries(const LinkStatsTable& table) {
  std::lock_guard lock(table.mutex_);
  return {table.entries_.begin(), table.entries_.end()};
}

} // namespace kestrum
