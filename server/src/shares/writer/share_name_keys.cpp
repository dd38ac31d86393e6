/*
 * Holds each session's keys in two sorted vectors, so that a lookup is two binary searches and a
 * chunk's inserts shift only the small one. settle merges the small vector into the large one.
 */
#include "shares/writer/share_name_keys.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace kestrum {

bool SessionNameKeys::may_hold(std::int64_t key) const {
  return std::ranges::binary_search(stored_, key) || std::ranges::binary_search(added_, key);
}

void SessionNameKeys::add(std::int64_t key) {
  if (std::ranges::binary_search(stored_, key)) {
    return;
  }
  const auto place = std::ranges::lower_bound(added_, key);
  if (place == added_.end() || *place != key) {
    added_.insert(place, key);
  }
}

void SessionNameKeys::settle() {
  if (added_.empty()) {
    return;
  }
  // An offset rather than an iterator, since the insert may reallocate stored_. It marks where the
  // two sorted runs meet for the merge.
  const auto kept = static_cast<std::ptrdiff_t>(stored_.size());
  stored_.insert(stored_.end(), added_.begin(), added_.end());
  std::inplace_merge(stored_.begin(), stored_.begin() + kept, stored_.end());
  added_.clear();
}

SessionNameKeys* ShareNameKeyCache::find(std::int64_t session_key) {
  const auto found = sessions_.find(session_key);
  return found == sessions_.end() ? nullptr : &found->second;
}

SessionNameKeys& ShareNameKeyCache::keep(std::int64_t session_key, SessionNameKeys keys) {
  return sessions_.insert_or_assign(session_key, std::move(keys)).first->second;
}

} // namespace kestrum
