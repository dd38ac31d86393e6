#pragma once

// GuildService: the guild runtime's shared state, through which local changes reach the
// connected guild peers. So far only the announcements that the link sinks and the share
// notifier make; the guild runtime fills in the rest.
//
// Announcements never wait on a peer; a peer that cannot take one is handled by the
// guild itself. Thread-safe.

#include <string_view>

namespace kestrum {

struct LinkedUserRecord;

class GuildService {
public:
  virtual ~GuildService() = default;
  // A user-departure message for `nick` to every connected peer.
  virtual void announce_user_departure(std::string_view nick) = 0;
  // A user message with `user`'s record to every connected peer.
  virtual void announce_user_update(const LinkedUserRecord& user) = 0;
};

} // namespace kestrum
