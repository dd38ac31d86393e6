#pragma once

// Hotlist notices about users of the linked network: a sign-on (209) or sign-off (210)
// for a user name to every session whose hotlist holds it. So far the interface the link
// sink operations use; the user commands fill in the delivery. Failures are reported by
// the delivery itself ("KESTRUM_HOTLIST_DEGRADED" lines) and go no further.
//
// Thread-safe.

#include <cstdint>
#include <string_view>

namespace kestrum {

class HotlistContext {
public:
  virtual ~HotlistContext() = default;
  // A sign-on with the user's link speed, or (`signed_on` false) a sign-off.
  virtual void notify_hotlist_watchers(std::string_view user_name, bool signed_on,
                                       std::uint8_t link_speed) = 0;
};

} // namespace kestrum
