#include "linked_share_query/pending_search_table.hpp"

namespace kestrum {

std::size_t PendingSearchKeyHash::operator()(const PendingSearchKey& key) const noexcept {
  return std::hash<std::string>{}(key.nick_key) ^ (SessionHandleHash{}(key.session) << 1U);
}

std::uint64_t PendingSearchTable::next_sequence() {
  const std::lock_guard lock(mutex_);
  return ++sequence_;
}

bool PendingSearchTable::insert(const PendingSearchKey& key, std::uint64_t sequence,
                                std::function<void()> wake, bool utf8) {
  Entry entry;
  entry.sequence = sequence;
  entry.utf8 = utf8;
  entry.wake = std::move(wake);
  const std::lock_guard lock(mutex_);
  return entries_.try_emplace(key, std::move(entry)).second;
}

bool PendingSearchTable::contains(const PendingSearchKey& key) const {
  const std::lock_guard lock(mutex_);
  return entries_.contains(key);
}

PendingSearchTable::Entry* PendingSearchTable::find(const PendingSearchKey& key,
                                                    std::uint64_t sequence) {
  const auto found = entries_.find(key);
  return found == entries_.end() || found->second.sequence != sequence ? nullptr : &found->second;
}

bool PendingSearchTable::mark_dispatched(const PendingSearchKey& key, std::uint64_t sequence,
                                         std::set<SearchPeer> peers, std::uint64_t result_limit) {
  const std::lock_guard lock(mutex_);
  Entry* entry = find(key, sequence);
  if (entry == nullptr || entry->requester_left) {
    return false;
  }
  entry->outstanding = std::move(peers);
  entry->result_limit = result_limit;
  entry->dispatched = true;
  for (auto& [peer, frame] : entry->early_results) {
    if (entry->outstanding.contains(peer) && entry->results_sent < entry->result_limit) {
      entry->results.push_back(std::move(frame));
      ++entry->results_sent;
    }
  }
  entry->early_results.clear();
  for (const SearchPeer& peer : entry->ended_early) {
    entry->outstanding.erase(peer);
  }
  entry->ended_early.clear();
  return true;
}

bool PendingSearchTable::push_result(const PendingSearchKey& key, std::uint64_t sequence,
                                     const SearchPeer& peer, protocol::SharedBytes frame) {
  std::function<void()> wake;
  {
    const std::lock_guard lock(mutex_);
    Entry* entry = find(key, sequence);
    if (entry != nullptr && entry->requester_left) {
      return false;
    }
    if (entry != nullptr && !entry->dispatched) {
      if (entry->early_results.size() >= kEarlyResults || entry->ended_early.contains(peer)) {
        return false;
      }
      entry->early_results.emplace_back(peer, std::move(frame));
      return true;
    }
    if (entry == nullptr || !entry->outstanding.contains(peer) ||
        entry->results_sent >= entry->result_limit) {
      return false;
    }
    entry->results.push_back(std::move(frame));
    ++entry->results_sent;
    wake = entry->wake;
  }
  if (wake) {
    wake();
  }
  return true;
}

void PendingSearchTable::end_peer(const PendingSearchKey& key, std::uint64_t sequence,
                                  const SearchPeer& peer) {
  std::function<void()> wake;
  {
    const std::lock_guard lock(mutex_);
    Entry* entry = find(key, sequence);
    if (entry != nullptr && !entry->dispatched) {
      entry->ended_early.insert(peer);
      return;
    }
    if (entry == nullptr || entry->outstanding.erase(peer) == 0) {
      return;
    }
    wake = entry->wake;
  }
  if (wake) {
    wake();
  }
}

std::vector<PendingSearchTable::Match> PendingSearchTable::awaiting(std::string_view nick_key,
                                                                  const SearchPeer& peer) const {
  std::vector<Match> found;
  const std::lock_guard lock(mutex_);
  for (const auto& [key, entry] : entries_) {
    if (key.nick_key == nick_key && entry.dispatched && entry.outstanding.contains(peer)) {
      found.push_back(Match{key, entry.sequence, entry.utf8});
    }
  }
  return found;
}

std::optional<PendingSearchTable::Match> PendingSearchTable::end_peer_of_nick(std::string_view nick_key,
                                                                            const SearchPeer& peer) {
  std::function<void()> wake;
  std::optional<Match> ended;
  {
    const std::lock_guard lock(mutex_);
    for (auto& [key, entry] : entries_) {
      if (key.nick_key == nick_key && entry.dispatched && entry.outstanding.erase(peer) > 0) {
        ended = Match{key, entry.sequence, entry.utf8};
        wake = entry.wake;
        break;
      }
    }
  }
  if (wake) {
    wake();
  }
  return ended;
}

std::set<SearchPeer> PendingSearchTable::outstanding(const PendingSearchKey& key,
                                                     std::uint64_t sequence) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end() || found->second.sequence != sequence) {
    return {};
  }
  return found->second.outstanding;
}

std::vector<protocol::SharedBytes> PendingSearchTable::take_results(const PendingSearchKey& key,
                                                                    std::uint64_t sequence) {
  const std::lock_guard lock(mutex_);
  Entry* entry = find(key, sequence);
  if (entry == nullptr) {
    return {};
  }
  std::vector<protocol::SharedBytes> taken(std::make_move_iterator(entry->results.begin()),
                                           std::make_move_iterator(entry->results.end()));
  entry->results.clear();
  return taken;
}

bool PendingSearchTable::all_parts_ended(const PendingSearchKey& key, std::uint64_t sequence) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  return found != entries_.end() && found->second.sequence == sequence && found->second.dispatched &&
         found->second.outstanding.empty();
}

bool PendingSearchTable::end_requester(const PendingSearchKey& key) {
  std::function<void()> wake;
  {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
      return false;
    }
    Entry& entry = found->second;
    entry.requester_left = true;
    entry.results.clear();
    entry.early_results.clear();
    wake = entry.wake;
  }
  if (wake) {
    wake();
  }
  return true;
}

bool PendingSearchTable::requester_left(const PendingSearchKey& key, std::uint64_t sequence) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  return found != entries_.end() && found->second.sequence == sequence && found->second.requester_left;
}

std::set<SearchPeer> PendingSearchTable::remove(const PendingSearchKey& key, std::uint64_t sequence) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end() || found->second.sequence != sequence) {
    return {};
  }
  std::set<SearchPeer> owed = std::move(found->second.outstanding);
  entries_.erase(found);
  return owed;
}

} // namespace kestrum
