#pragma once

// TimedNickMemo: a text remembered per nick for one hour, such as the channel a user was
// invited to. A channel invitation remembers the channel under the invited user's nick;
// a join whose argument is all digits recalls it, and a user may have it forgotten.
//
// Nicks are compared after Unicode lower-casing. Every operation first drops the entries
// older than 3600 seconds (an entry exactly 3600 seconds old stays), so nothing outlives
// its hour however the memo is used. Times are Unix seconds given by the caller, which
// keeps the memo free of clocks. Thread-safe: one mutex, held for one operation.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrum {

class TimedNickMemo {
public:
  static constexpr std::uint64_t kLifetimeSeconds = 3600;

  // Remembers `text` for `nick` at `now`, replacing what was remembered for it.
  void remember(std::string_view nick, std::string text, std::uint64_t now);
  // A copy of the text remembered for `nick`; none when there is none within the hour.
  [[nodiscard]] std::optional<std::string> recall(std::string_view nick, std::uint64_t now);
  // Drops what was remembered for `nick`; true when there was something.
  bool forget(std::string_view nick, std::uint64_t now);

private:
  struct Entry {
    std::string text;
    std::uint64_t at = 0;
  };
  void drop_expired(std::uint64_t now);

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

} // namespace kestrum
