#pragma once

// LinkUserSync: the part of the link runtime (links/runtime/server_link_runtime.hpp) that
// keeps linked servers' view of local users current, as far as the share notifier needs
// it: a user whose shared-file figures changed.
//
// Thread-safe; never waits.

#include <string>

namespace kestrum {

class LinkUserSync {
public:
  virtual ~LinkUserSync() = default;
  // Marks `user_name` as changed and queues a user update for the linked servers.
  // Failures are reported by the runtime itself ("KESTRUM_SERVER_LINK_USER_SYNC_DEGRADED
  // error_id=user-update-mark" or "error_id=user-update-queue") and go no further.
  virtual void queue_link_user_update(std::string user_name) = 0;
};

} // namespace kestrum
