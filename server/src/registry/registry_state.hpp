#pragma once

// RegistryState: the maps, indexes and counters the session registry (session_registry.hpp)
// keeps behind its registry lock. It takes no lock itself: every access is made by a
// registry operation holding that lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/published_session_directory.hpp"
#include "registry/seeded_hash.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

// New logins counted in the current fixed 60-second window.
struct LoginRateWindow {
  static constexpr std::chrono::seconds kLength{60};
  std::uint64_t count = 0;
  std::chrono::steady_clock::time_point start;
};

// Everything behind the registry lock. The finders are used by registry operations
// while they hold the lock; pointers they return are valid until the lock is released
// or the maps change.
// The owner of a session id: its user's key and that user's slot. The slot is a node of
// the user map, which stays where it is until the user's last terminal, and with it the
// id, leaves; keeping it here saves a second lookup, by key, on every message.
struct SessionOwner {
  std::string username_key;
  UserSlot* slot = nullptr;
};

// One round of a dispatch: the pending events taken out together, the directory they
// apply to and the revision that directory then reaches.
struct DispatchRound {
  PublishedSessionDirectory base;
  std::vector<PendingEvent> events;
  std::uint64_t covered = 0;
};

struct RegistryState {
  using UserMap = std::unordered_map<std::string, UserSlot, SeededHash, std::equal_to<>>;
  using SessionMap = std::unordered_map<SessionId, SessionOwner, SeededHash>;

  std::vector<PendingEvent> pending_events; // applied to the directory after the lock
  LoginRateWindow login_rate_window;
  UserMap users;       // username key -> every terminal of the user
  SessionMap sessions; // every entry's id -> its username key and slot
  PublishedSessionDirectory published_directory;
  // One row per committed terminal until it is withdrawn: sorted-session key -> username key.
  // A user's rows are adjacent (each key begins with the username key and a NUL). Changed
  // only through add_sorted_row and remove_sorted_row, which keep `distinct_users`.
  std::map<std::string, std::string, std::less<>> sorted_sessions;
  // Users with at least one row in sorted_sessions: read at every login, so it is kept
  // up to date rather than counted.
  std::size_t distinct_users = 0;
  // Watched username key -> the ids of the entries whose hotlist names it, in the order
  // they added it: every sign-on and sign-off looks its watchers up here instead of
  // reading every session's hotlist. Changed only through index_hotlist_entry and
  // forget_hotlist, which hotlist_add, hotlist_remove and the removal of an entry call.
  std::unordered_map<std::string, std::vector<SessionId>, SeededHash, std::equal_to<>> hotlist_index;
  std::uint64_t published_revision = 1;
  std::uint64_t next_generation = 1;
  std::uint64_t revision = 1;
  bool dispatch_pending = false;

  [[nodiscard]] UserSlot* slot(std::string_view username_key) noexcept;
  [[nodiscard]] const UserSlot* slot(std::string_view username_key) const noexcept;
  // The slot of the user owning `id` (whatever the generation), or null.
  [[nodiscard]] UserSlot* slot_of_id(const SessionId& id) noexcept;
  [[nodiscard]] const UserSlot* slot_of_id(const SessionId& id) const noexcept;
  // The user's preferred terminal (see preferred_terminal), or null for an unknown key.
  [[nodiscard]] const SessionEntry*
  find_preferred_terminal(std::string_view username_key) const noexcept;
  // The entry with this id, whatever its generation.
  [[nodiscard]] SessionEntry* find_entry_by_id(const SessionId& id) noexcept;
  [[nodiscard]] const SessionEntry* find_entry_by_id(const SessionId& id) const noexcept;
  // The entry whose id and generation both match; record and closing are not tested.
  [[nodiscard]] const SessionEntry* find_entry(const SessionHandle& handle) const noexcept;
  [[nodiscard]] SessionEntry* find_entry_mut(const SessionHandle& handle) noexcept;
  // The handles of every committed entry (closing ones included) of the user owning the
  // handle's id, in list order; the handle alone when the id is unknown or the handle is
  // not among them (a reservation, a stale generation).
  [[nodiscard]] std::vector<SessionHandle> terminal_handles_of(const SessionHandle& handle) const;
  // The live entry (committed, not closing) with exactly this handle, or null.
  [[nodiscard]] SessionEntry* find_live(const SessionHandle& handle) noexcept;
  [[nodiscard]] const SessionEntry* find_live(const SessionHandle& handle) const noexcept;
  // Appends a pending event, raises the revision and sets dispatch pending. Returns
  // whether dispatch was pending before (then another operation dispatches).
  bool append_event(PendingEvent event);
  // Takes every pending event out for the dispatcher's next round.
  [[nodiscard]] DispatchRound take_dispatch_round();
  // Appends the row upsert of a committed entry (under its user's key); as append_event.
  // Every upsert goes through here, which marks the entry's row published.
  bool append_upsert(SessionEntry& entry);
  // Appends the removal of the entry's row `row_key`; as append_event.
  bool append_row_removal(SessionEntry& entry, std::string row_key);
  // Adds the row `row_key` of `username_key` (nothing when the row exists).
  void add_sorted_row(std::string row_key, const std::string& username_key);
  // Removes the row `row_key`; false when there was none.
  bool remove_sorted_row(std::string_view row_key);
  // Records that the entry `id` lists `watched_key` in its hotlist; drops that record.
  void index_hotlist_entry(std::string_view watched_key, const SessionId& id);
  void unindex_hotlist_entry(std::string_view watched_key, const SessionId& id);
  // Drops every record of the entry's hotlist, for an entry leaving the registry.
  void forget_hotlist(const SessionEntry& entry);
};

} // namespace kestrum
