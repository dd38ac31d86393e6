/*
 * Decides under one mutex whether a session handle is the live generation of its instance.
 * Registration only moves an instance to a higher generation, and admission marks the entry
 * touched, which removal then reports to its caller.
 */
#include "shares/writer/share_session_table.hpp"

namespace kestrum {

bool ShareSessionTable::register_session_entry(const SessionHandle& session) {
  const std::lock_guard lock(mutex_);
  const auto [found, inserted] = entries_.try_emplace(session.id, Entry{session.generation, true, false});
  if (inserted) {
    return true;
  }
  // With generation 5 held, 4 and 5 are refused and 6 replaces the entry, which also resets
  // touched.
  if (found->second.generation >= session.generation) {
    return false;
  }
  found->second = Entry{session.generation, true, false};
  return true;
}

bool ShareSessionTable::is_session_current(const SessionHandle& session) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(session.id);
  return found != entries_.end() && found->second.generation == session.generation &&
         found->second.current;
}

bool ShareSessionTable::admit_session_request(const SessionHandle& session) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(session.id);
  if (found == entries_.end() || found->second.generation != session.generation ||
      !found->second.current) {
    return false;
  }
  // Set under the same lock as the check, so no removal can slip in between.
  found->second.touched = true;
  return true;
}

ShareSessionTable::Removal
ShareSessionTable::remove_session_entry_if_current(const SessionHandle& session) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(session.id);
  if (found == entries_.end() || found->second.generation != session.generation ||
      !found->second.current) {
    return Removal::NotCurrent;
  }
  // Copied out first, because erase invalidates the iterator.
  const bool touched = found->second.touched;
  entries_.erase(found);
  return touched ? Removal::Touched : Removal::Untouched;
}

std::size_t ShareSessionTable::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

} // namespace kestrum
