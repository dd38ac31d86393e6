#pragma once

// The searches this server passes on: a search that a linked server flooded here and
// that went on over further links. This server's own end goes to the source at once; a
// farther server normally answers the source itself, but one that answers here instead
// has its results and its end passed on to the source under its own server id, so the
// source counts them for that server.
//
// One entry per requester (lower-cased nick) and source link: the links the search was
// passed to (server id and generation), the deadline, and the dispatch place the entry
// holds. An entry ends when every downstream link has ended (end_downstream), when its
// deadline passes, or when the downstream links it still awaits are gone (expire).
// A downstream answer goes to the source of the first entry of its requester that still
// awaits that link (source_for, end_downstream).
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

#include "core/link_ref.hpp"
#include "linked_share_query/dispatch_places.hpp"

namespace kestrum {

class RelayedSearchTable {
public:
  using Clock = std::chrono::steady_clock;

  enum class Opening : std::uint8_t { Opened, Renewed };
  // Opens the entry of `requester` (lower-cased: `requester_key`) from `source`. One the
  // requester already has from that source is renewed instead (its links, deadline and
  // place replaced): its farther answers go to the same source, and a source asks again
  // only once its earlier search is over.
  Opening open(std::string requester, std::string requester_key, LinkRef source,
               std::vector<LinkRef> downstream, Clock::time_point deadline, DispatchPlace place);
  [[nodiscard]] bool contains(std::string_view requester_key, const LinkRef& source) const;

  [[nodiscard]] std::optional<LinkRef> source_for(std::string_view requester_key,
                                                  std::uint64_t downstream_generation) const;
  // The end of a downstream link's part: the source of the entry that awaited it (the
  // entry ends with its last downstream link).
  std::optional<LinkRef> end_downstream(std::string_view requester_key,
                                        std::uint64_t downstream_generation);
  // Forgets the awaited links for which `alive` answers false, then removes the entries
  // past their deadline or with nothing left to await; the number removed.
  std::size_t expire(Clock::time_point now, const std::function<bool(const LinkRef&)>& alive);

  [[nodiscard]] std::size_t size() const;

private:
  struct Entry {
    std::string requester;
    std::string requester_key;
    LinkRef source;
    std::vector<LinkRef> downstream;
    Clock::time_point deadline;
    DispatchPlace place;
  };

  mutable std::mutex mutex_;
  std::vector<Entry> entries_; // few at a time: at most the dispatch places
};

} // namespace kestrum
