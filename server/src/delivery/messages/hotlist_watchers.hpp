#pragma once

// Hotlist notices: a sign-on (209, "nick SP speed") or sign-off (210, the nick) for a user
// name to every terminal whose hotlist holds it. Users of this server and users behind
// links (the link sinks, the guild) are announced the same way.
//
// The watcher list is copied under the session registry's lock and delivered without
// it; each delivery takes only the watcher's outgoing queue. Failures never reach the
// caller: a name that the watcher's encoding cannot hold writes
// "KESTRUM_HOTLIST_DEGRADED recipient-encoding", a refused delivery (outbox full or
// closed, frame too large) "KESTRUM_HOTLIST_DEGRADED delivery", and the next watcher is
// served. A watcher whose terminal has gone meanwhile is skipped silently.
//
// Thread-safe.

#include <cstdint>
#include <string_view>
#include <utility>

#include "delivery/egress/user_egress.hpp"

namespace kestrum {

// Which watchers a notice skips. Plain logins and logouts pass both clear.
struct HotlistNoticeFlags {
  // The user is cloaked: a sign-off does not reach watchers below Moderator, who saw the
  // user leave when it cloaked.
  bool cloaked = false;
  // Only watchers below Moderator are told (a cloak change: the privileged ones still
  // see the user).
  bool exclude_privileged = false;
};

class HotlistContext {
public:
  virtual ~HotlistContext() = default;
  // A sign-on with the user's link speed, or (`signed_on` false) a sign-off, to every
  // watcher.
  virtual void notify_hotlist_watchers(std::string_view user_name, bool signed_on,
                                       std::uint8_t link_speed) = 0;
  // The same, leaving out the watchers the flags name. A context that does not tell
  // watchers apart tells them all.
  virtual void notify_hotlist_watchers_except(std::string_view user_name, bool signed_on,
                                              std::uint8_t link_speed, HotlistNoticeFlags /*flags*/) {
    notify_hotlist_watchers(user_name, signed_on, link_speed);
  }
};

// Sends the notice to the watchers of `user_name` (compared by its nick key; the user's
// own terminals never watch themselves) in watcher order.
void notify_hotlist_watchers(const UserEgress& egress, std::string_view user_name, bool signed_on,
                             std::uint8_t link_speed, HotlistNoticeFlags flags = {});

// The HotlistContext over the runtime's delivery service.
class EgressHotlistContext final : public HotlistContext {
public:
  explicit EgressHotlistContext(UserEgress egress) : egress_(std::move(egress)) {}
  void notify_hotlist_watchers(std::string_view user_name, bool signed_on,
                               std::uint8_t link_speed) override;
  void notify_hotlist_watchers_except(std::string_view user_name, bool signed_on,
                                      std::uint8_t link_speed, HotlistNoticeFlags flags) override;

private:
  UserEgress egress_;
};

} // namespace kestrum
