#include "linked_share_query/relayed_search_table.hpp"

#include <algorithm>
#include <utility>

namespace kestrum {

bool RelayedSearchTable::open(std::string requester, std::string requester_key, SearchLink source,
                              std::vector<SearchLink> downstream, Clock::time_point deadline,
                              DispatchPlace place) {
  const std::lock_guard lock(mutex_);
  const bool present = std::ranges::any_of(entries_, [&](const Entry& entry) {
    return entry.requester_key == requester_key && entry.source == source;
  });
  if (present) {
    return false;
  }
  entries_.push_back(Entry{std::move(requester), std::move(requester_key), source, std::move(downstream), false, deadline,
                           std::move(place)});
  return true;
}

bool RelayedSearchTable::contains(std::string_view requester_key, const SearchLink& source) const {
  const std::lock_guard lock(mutex_);
  return std::ranges::any_of(entries_, [&](const Entry& entry) {
    return entry.requester_key == requester_key && entry.source == source;
  });
}

std::optional<SearchLink> RelayedSearchTable::source_for(std::string_view requester_key,
                                                         std::uint64_t downstream_generation) const {
  const std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.requester_key == requester_key &&
        std::ranges::any_of(entry.downstream, [&](const SearchLink& link) {
          return link.generation == downstream_generation;
        })) {
      return entry.source;
    }
  }
  return std::nullopt;
}

std::optional<SearchLink> RelayedSearchTable::end_downstream(std::string_view requester_key,
                                                             std::uint64_t downstream_generation) {
  const std::lock_guard lock(mutex_);
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (entry->requester_key != requester_key) {
      continue;
    }
    const auto link = std::ranges::find_if(entry->downstream, [&](const SearchLink& awaited) {
      return awaited.generation == downstream_generation;
    });
    if (link == entry->downstream.end()) {
      continue;
    }
    entry->downstream.erase(link);
    if (!entry->own_done || !entry->downstream.empty()) {
      return std::nullopt;
    }
    const SearchLink source = entry->source;
    entries_.erase(entry);
    return source;
  }
  return std::nullopt;
}

std::optional<SearchLink> RelayedSearchTable::end_own(std::string_view requester_key, const SearchLink& source) {
  const std::lock_guard lock(mutex_);
  const auto entry = std::ranges::find_if(entries_, [&](const Entry& candidate) {
    return candidate.requester_key == requester_key && candidate.source == source && !candidate.own_done;
  });
  if (entry == entries_.end()) {
    return std::nullopt;
  }
  entry->own_done = true;
  if (!entry->downstream.empty()) {
    return std::nullopt;
  }
  entries_.erase(entry);
  return source;
}

std::vector<RelayedSearchTable::Ended>
RelayedSearchTable::expire(Clock::time_point now, const std::function<bool(const SearchLink&)>& alive) {
  std::vector<Ended> ended;
  const std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](Entry& entry) {
    std::erase_if(entry.downstream, [&](const SearchLink& link) { return !alive(link); });
    if (now < entry.deadline && !(entry.own_done && entry.downstream.empty())) {
      return false;
    }
    ended.push_back(Ended{std::move(entry.requester), entry.source});
    return true;
  });
  return ended;
}

std::size_t RelayedSearchTable::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

} // namespace kestrum
