/*
 * Keeps one timestamped text per lower-cased nick in a map behind a mutex. The public operations
 * build the key before locking, then purge old entries, then touch the map, so a lookup cannot
 * find an expired text.
 */
#include "channels/timed_nick_memo.hpp"

#include <utility>

#include "encoding/unicode_case.hpp"

namespace kestrum {

// The caller must already hold mutex_.
void TimedNickMemo::drop_expired(std::uint64_t now) {
  std::erase_if(entries_, [now](const auto& item) {
    // A clock that went back leaves the entry as fresh.
    return now > item.second.at && now - item.second.at > kLifetimeSeconds;
  });
}

void TimedNickMemo::remember(std::string_view nick, std::string text, std::uint64_t now) {
  std::string key = encoding::unicode_lowercase(nick);
  const std::lock_guard lock(mutex_);
  drop_expired(now);
  entries_.insert_or_assign(std::move(key), Entry{std::move(text), now});
}

std::optional<std::string> TimedNickMemo::recall(std::string_view nick, std::uint64_t now) {
  const std::string key = encoding::unicode_lowercase(nick);
  const std::lock_guard lock(mutex_);
  drop_expired(now);
  const auto found = entries_.find(key);
  if (found == entries_.end()) {
    return std::nullopt;
  }
  return found->second.text;
}

bool TimedNickMemo::forget(std::string_view nick, std::uint64_t now) {
  const std::string key = encoding::unicode_lowercase(nick);
  const std::lock_guard lock(mutex_);
  drop_expired(now);
  return entries_.erase(key) > 0;
}

} // namespace kestrum
