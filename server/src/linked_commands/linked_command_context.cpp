/*
 * Reaches the runtime's delivery service and user directory; egress() needs a runtime, while
 * directory() answers null without one.
 */
#include "linked_commands/linked_command_context.hpp"

#include "delivery/messages/messaging_events.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

UserEgress LinkedCommandContext::egress() const { return user_egress_of(*runtime); }

const UserDirectory* LinkedCommandContext::directory() const {
  return runtime ? runtime->user_directory.get() : nullptr;
}

} // namespace kestrum
