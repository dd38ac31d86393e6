#include "linked_share_query/relayed_search_table.hpp"

#include <algorithm>
#include <utility>

namespace kestrum {

RelayedSearchTable::Opening RelayedSearchTable::open(std::string requester,
                                                     std::string requester_key, LinkRef source,
                                                     std::vector<LinkRef> downstream,
                                                     Clock::time_point deadline,
                                                     DispatchPlace place) {
  const std::lock_guard lock(mutex_);
  const auto present = std::ranges::find_if(entries_, [&](const Entry& entry) {
    return entry.requester_key == requester_key && entry.source == source;
  });
  if (present != entries_.end()) {
    present->downstream = std::move(downstream);
    present->deadline = deadline;
    present->place = std::move(place);
    return Opening::Renewed;
  }
  entries_.push_back(Entry{std::move(requester), std::move(requester_key), source, std::move(downstream), deadline,
                           std::move(place)});
  return Opening::Opened;
}

bool RelayedSearchTable::contains(std::string_view requester_key, const LinkRef& source) const {
  const std::lock_guard lock(mutex_);
  return std::ranges::any_of(entries_, [&](const Entry& entry) {
    return entry.requester_key == requester_key && entry.source == source;
  });
}

std::optional<LinkRef> RelayedSearchTable::source_for(std::string_view requester_key,
                                                      std::uint64_t downstream_generation) const {
  const std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.requester_key == requester_key &&
        std::ranges::any_of(entry.downstream, [&](const LinkRef& link) {
          return link.generation == downstream_generation;
        })) {
      return entry.source;
    }
  }
  return std::nullopt;
}

std::optional<LinkRef> RelayedSearchTable::end_downstream(std::string_view requester_key,
                                                          std::uint64_t downstream_generation) {
  const std::lock_guard lock(mutex_);
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (entry->requester_key != requester_key) {
      continue;
    }
    const auto link = std::ranges::find_if(entry->downstream, [&](const LinkRef& awaited) {
      return awaited.generation == downstream_generation;
    });
    if (link == entry->downstream.end()) {
      continue;
    }
    entry->downstream.erase(link);
    const LinkRef source = entry->source;
    if (entry->downstream.empty()) {
      entries_.erase(entry);
    }
    return source;
  }
  return std::nullopt;
}

std::size_t RelayedSearchTable::expire(Clock::time_point now,
                                       const std::function<bool(const LinkRef&)>& alive) {
  const std::lock_guard lock(mutex_);
  return std::erase_if(entries_, [&](Entry& entry) {
    std::erase_if(entry.downstream, [&](const LinkRef& link) { return !alive(link); });
    return now >= entry.deadline || entry.downstream.empty();
  });
}

std::size_t RelayedSearchTable::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

} // namespace kestrum
