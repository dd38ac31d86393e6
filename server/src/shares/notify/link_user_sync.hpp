#pragma once

// LinkUserSync: the part of the link runtime that keeps linked servers' view of local
// users current. So far only what the share notifier needs; the link runtime fills in
// the rest.
//
// Thread-safe; never waits.

#include <string_view>

namespace kestrum {

class LinkUserSync {
public:
  virtual ~LinkUserSync() = default;
  // Marks `user_name` as changed and queues a user update for the linked servers.
  // Failures are reported by the runtime itself ("KESTRUM_SERVER_LINK_USER_SYNC_DEGRADED
  // error_id=user-update-mark" or "error_id=user-update-queue") and go no further.
  virtual void queue_link_user_update(std::string_view user_name) = 0;
};

} // namespace kestrum
