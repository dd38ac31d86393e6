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
// An entry also remembers whether a request of its session was ever admitted
// (admit_session_request): a session that never asked the writer for anything has
// nothing in the catalogue, so its end need not be sent to the writer. Most sessions
// never share, and their end was a writer transaction and two pool hops per logout.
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
  // is_session_current, and when it is, records that the session has asked the writer for
  // something (before the request is queued, so a removal that follows sees it).
  [[nodiscard]] bool admit_session_request(const SessionHandle& session);

  enum class Removal : std::uint8_t {
    NotCurrent, // nothing removed: another generation holds the instance, or none does
    Untouched,  // removed; no request of the session was ever admitted
    Touched,    // removed; the writer may hold rows of the session
  };
  // Removes the instance's entry only when it is this generation and current.
  Removal remove_session_entry_if_current(const SessionHandle& session);
  [[nodiscard]] std::size_t size() const;

private:
  struct Entry {
    std::uint64_t generation = 0;
    bool current = false;
    bool touched = false;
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
