#pragma once

// ChannelMembershipPort: what message delivery needs of the channel registry, which
// lives above it. The channel registry implements it; the service start hands it to the
// operations that take it (a null port: no channel registry).
//
//   - the names of the channels one local terminal is a member of (the transfer
//     membership gate and the per-terminal channel notices read them);
//   - the departure of users behind links that the user directory removed: each leaves
//     every channel and the local members are told;
//   - a cloak change of a local user shown in the channels of one of its terminals, and
//     one of a user behind a link shown in the channels it is in.
//
// The directory calls `depart_linked_users` only after releasing its own lock, so the
// directory lock and the channel registry's locks are never held together.
// Implementations are thread-safe.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "delivery/directory/user_directory.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

class ChannelMembershipPort {
public:
  virtual ~ChannelMembershipPort() = default;

  // The display names of the channels the terminal is a member of (empty when none);
  // none when the memberships cannot be read.
  [[nodiscard]] virtual std::optional<std::vector<std::string>>
  memberships_of_session(const SessionHandle& /*session*/) const {
    return std::nullopt;
  }

  // Takes each removed remote user out of every channel and tells the local members.
  virtual void depart_linked_users(std::span<const NetworkUserView> /*users*/) {}

  // Re-projects the cloak state of the user of `session` into its member entries and
  // tells the members from whom the change hides or shows the user. False when it could
  // not be done (the session has no channel index entry).
  [[nodiscard]] virtual bool show_cloak_change(const SessionHandle& /*session*/,
                                               bool /*cloaked*/) {
    return false;
  }

  // Tells the members below Moderator of the channels the user behind a link (`user`,
  // the directory's entry after the change) is in that it left (cloaked) or came back.
  // False when it could not be done.
  [[nodiscard]] virtual bool show_linked_cloak_change(const NetworkUserView& /*user*/) {
    return false;
  }
};

} // namespace kestrum
