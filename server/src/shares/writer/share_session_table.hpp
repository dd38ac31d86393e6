#pragma once

// ShareSessionTable, the live-session table of the share feature: which generation of
// each session instance is current. The share writer tests every request of a session
// against it before it applies the request ("stale" otherwise), and every checked
// submission does the same before it queues one.
//
// A session is current when the table holds its instance with the same generation and
// the current mark set. Registering an instance that the table already holds with the
// same or a higher generation is refused (stale); a lower one is replaced. The share
// runtime registers a session when its share opens at login and removes it when the
// session withdraws.
//
// One lock around a hash map, held for one lookup, insertion or removal only.
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "registry/session_handle.hpp"

namespace kestrum {

class ShareSessionTable {
public:
  // True when registered; false (stale, nothing changed) when the instance is held with
  // the same or a higher generation.
  [[nodiscard]] bool register_session_entry(const SessionHandle& session);
  [[nodiscard]] bool is_session_current(const SessionHandle& session) const;
  // Removes the instance's entry only when it is this generation and current; true then.
  bool remove_session_entry_if_current(const SessionHandle& session);
  [[nodiscard]] std::size_t size() const;

private:
  struct Entry {
    std::uint64_t generation = 0;
    bool current = false;
  };
  struct IdHash {
    std::size_t operator()(const SessionId& id) const noexcept {
      return SessionHandleHash{}(SessionHandle{id, 0});
    }
  };
  mutable std::mutex mutex_;
  std::unordered_map<SessionId, Entry, IdHash> entries_;
};

} // namespace kestrum
