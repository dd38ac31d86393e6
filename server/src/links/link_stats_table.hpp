#pragma once

// LinkStatsTable: the totals each linked server last reported, one entry per linked
// server (keyed by its server handle), with the generation of the link it is reached
// through and the number of servers the entry stands for. The link runtime fills a table
// from the statistics its links recorded (ServerLinkRuntime::link_stats); the status
// views read it through the two queries below. A negative total means "not reported".
//
// Thread-safe: one mutex, held for one call. (A std::mutex cannot be poisoned, so the
// queries have no "unavailable" answer.)

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrum {

struct LinkStats {
  std::uint64_t generation = 0;
  std::int64_t bytes = -1;
  std::int32_t users = -1;
  std::int32_t files = -1;
  std::int32_t servers = -1;
  std::string name{}; // the server's host name; empty: not known

  friend bool operator==(const LinkStats&, const LinkStats&) = default;
};

// The server count of the linked network: `complete` when every link reported a count
// above zero, `servers` their sum; otherwise the sum of the links visited before the
// first that did not (an empty table: not complete, 0).
struct LinkServerCountSum {
  bool complete = false;
  std::uint64_t servers = 0;

  friend bool operator==(const LinkServerCountSum&, const LinkServerCountSum&) = default;
};

class LinkStatsTable {
public:
  // Replaces the entry under `link_id` (the server handle).
  void record(std::uint32_t link_id, LinkStats stats);
  // Drops the entry of `link_id`, if any.
  void remove(std::uint32_t link_id);

  // The servers reported over all links, visited in link id order.
  friend LinkServerCountSum sum_link_server_counts(const LinkStatsTable& table);
  // A copy of every entry, in link id order, taken under the lock.
  friend std::vector<std::pair<std::uint32_t, LinkStats>> link_stats_entries(const LinkStatsTable& table);

private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, LinkStats> entries_;
};

[[nodiscard]] LinkServerCountSum sum_link_server_counts(const LinkStatsTable& table);
[[nodiscard]] std::vector<std::pair<std::uint32_t, LinkStats>>
link_stats_entries(const LinkStatsTable& table);

} // namespace kestrum
