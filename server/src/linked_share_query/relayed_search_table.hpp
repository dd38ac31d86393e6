#pragma once

// The searches this server passes on: a search that a linked server flooded here and
// that went on over further links. Their answers come back here first, so this server
// sends them on towards the search's source and ends the search there once, when its
// own part and every link it passed the search to have ended.
//
// One entry per requester (lower-cased nick) and source link: the links the search was
// passed to (server id and generation), whether this server's own part has ended, the
// deadline, and the dispatch place the entry holds. An entry ends, and its source gets
// the one end, when:
//   - its own part and every downstream link have ended (end_own, end_downstream);
//   - its deadline passes (expire); a downstream link that is gone no longer counts as
//     awaited (expire), so the end follows at once when the rest has ended.
// A downstream result goes to the source of the first entry of its requester that still
// awaits that link (source_for).
//
// Thread-safe: one mutex, held for one lookup or change.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linked_share_query/dispatch_places.hpp"

namespace kestrum {

// One link: the neighbour's server id and the link's generation.
struct SearchLink {
  std::int32_t server_id = 0;
  std::uint64_t generation = 0;

  friend bool operator==(const SearchLink&, const SearchLink&) = default;
  friend auto operator<=>(const SearchLink&, const SearchLink&) = default;
};

class RelayedSearchTable {
public:
  using Clock = std::chrono::steady_clock;

  struct Ended {
    std::string requester; // as the search named it
    SearchLink source;
  };

  // Opens the entry of `requester` (lower-cased: `requester_key`); false when the
  // requester has one from that source.
  [[nodiscard]] bool open(std::string requester, std::string requester_key, SearchLink source,
                          std::vector<SearchLink> downstream, Clock::time_point deadline,
                          DispatchPlace place);
  [[nodiscard]] bool contains(std::string_view requester_key, const SearchLink& source) const;

  [[nodiscard]] std::optional<SearchLink> source_for(std::string_view requester_key,
                                                     std::uint64_t downstream_generation) const;
  // The end of a downstream link's part; the entry's source when that ended the entry.
  std::optional<SearchLink> end_downstream(std::string_view requester_key,
                                           std::uint64_t downstream_generation);
  // The end of this server's own part; the source when that ended the entry.
  std::optional<SearchLink> end_own(std::string_view requester_key, const SearchLink& source);
  // Forgets the awaited links for which `alive` answers false, then removes the entries
  // past their deadline or with nothing left to await.
  std::vector<Ended> expire(Clock::time_point now, const std::function<bool(const SearchLink&)>& alive);

  [[nodiscard]] std::size_t size() const;

private:
  struct Entry {
    std::string requester;
    std::string requester_key;
    SearchLink source;
    std::vector<SearchLink> downstream;
    bool own_done = false;
    Clock::time_point deadline;
    DispatchPlace place;
  };

  mutable std::mutex mutex_;
  std::vector<Entry> entries_; // few at a time: at most the dispatch places
};

} // namespace kestrum
