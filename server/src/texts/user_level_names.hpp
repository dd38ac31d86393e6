#pragma once

// The display names of the six user levels (0 Leech, 1 User, 2 Moderator, 3 Admin,
// 4 Elite, 5 Console) that every notice, whois reply and administration view shows,
// and the shared settings-driven text cell.
//
// UserLevelNames is a shared table: the settings code builds a new table from the
// stored role display names and copies it into the shared one with
// set_user_level_names; readers copy a name out under the read lock and never hold the
// lock across other work. A writer replaces all six names at once, so a reader sees
// either the old or the new set, never a mix. Thread-safe.
//
// A std::shared_mutex has no poisoned state: a holder that throws releases the lock,
// so the fall-backs of a poisoned table (defaults for readers, old names kept for
// writers) never arise here.

#include <array>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

namespace kestrum {

inline constexpr std::size_t kUserLevelCount = 6;

using LevelNameSet = std::array<std::string, kUserLevelCount>;

// "Leech", "User", "Moderator", "Admin", "Elite", "Console".
[[nodiscard]] LevelNameSet default_level_names();

class UserLevelNames {
public:
  explicit UserLevelNames(LevelNameSet names) : names_(std::move(names)) {}
  UserLevelNames(const UserLevelNames&) = delete;
  UserLevelNames& operator=(const UserLevelNames&) = delete;

  // A new shared table with the default names.
  [[nodiscard]] static std::shared_ptr<UserLevelNames> with_defaults();
  // A new shared table: the defaults with the first entries replaced by `names` in
  // order. At most six are used; fewer leave the remaining defaults; an empty text
  // replaces its default with an empty name.
  [[nodiscard]] static std::shared_ptr<UserLevelNames>
  from_names(std::span<const std::string> names);

  // A copy of the six names, taken under the read lock.
  [[nodiscard]] static LevelNameSet snapshot(const UserLevelNames& table);

private:
  friend void set_user_level_names(UserLevelNames& target, const UserLevelNames& source);
  friend std::string user_level_display_name(const UserLevelNames& table, std::size_t level);

  mutable std::shared_mutex mutex_;
  LevelNameSet names_;
};

// Replaces all six names of `target` with a snapshot of `source`.
void set_user_level_names(UserLevelNames& target, const UserLevelNames& source);

// A copy of the display name of `level` (0 to 5). A level beyond 5 is a broken
// invariant of the caller and throws std::out_of_range.
[[nodiscard]] std::string user_level_display_name(const UserLevelNames& table, std::size_t level);

// A text shared between the settings and its readers (the login IM bot name and other
// settings-driven names). Thread-safe.
class SharedText {
public:
  explicit SharedText(std::string text) : text_(std::move(text)) {}
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;

  [[nodiscard]] std::string get() const {
    std::shared_lock lock(mutex_);
    return text_;
  }

private:
  friend void replace_shared_text(SharedText& cell, std::string text);
  mutable std::shared_mutex mutex_;
  std::string text_;
};

// Replaces the text of `cell` under its write lock.
void replace_shared_text(SharedText& cell, std::string text);

} // namespace kestrum
