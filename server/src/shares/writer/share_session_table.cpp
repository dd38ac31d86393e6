#include "shares/writer/share_session_table.hpp"

namespace kestrum {

bool ShareSessionTable::register_session_entry(const SessionHandle& session) {
  const std::lock_guard lock(mutex_);
  const auto [found, inserted] = entries_.try_emplace(session.id, Entry{session.generation, true});
  if (inserted) {
    return true;
  }
  if (found->second.generation >= session.generation) {
    return false;
  }
  found->second = Entry{session.generation, true};
  return true;
}

bool ShareSessionTable::is_session_current(const SessionHandle& session) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(session.id);
  return found != entries_.end() && found->second.generation == session.generation &&
         found->second.current;
}

bool ShareSessionTable::remove_session_entry_if_current(const SessionHandle& session) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(session.id);
  if (found == entries_.end() || found->second.generation != session.generation ||
      !found->second.current) {
    return false;
  }
  entries_.erase(found);
  return true;
}

std::size_t ShareSessionTable::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

} // namespace kestrum
