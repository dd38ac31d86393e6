/*
 * Provides the name and requester checks that the account commands share. They read the runtime's
 * current mode, guild lookups, registry and user directory on each call and keep nothing in
 * between, so a caller that suspends after a check may be holding an outdated answer.
 */
#include "login/account_commands/account_name_checks.hpp"

#include <variant>

#include "delivery/messages/messaging_events.hpp"
#include "delivery/egress/user_egress.hpp"
#include "encoding/ascii_case.hpp"
#include "persistence/names/login_names.hpp"
#include "registry/session_registry.hpp"
#include "runtime/guild_lookups.hpp"

namespace kestrum {
bool user_name_valid_here(const SessionRuntime& runtime, std::string_view name) {
  // An unset mode flag counts the same as one that is off.
  const bool two_byte = runtime.allow_two_byte_username && runtime.allow_two_byte_username->load();
  return validate_user_name(name, two_byte).has_value();
}

bool check_nick_allowed(const SessionRuntime& runtime, std::string_view name) {
  return name_is_reserved(runtime, name) ||
         (runtime.guild_lookups && runtime.guild_lookups->is_guild_name(name));
}

bool target_is_same_user(const SessionRuntime& runtime, const std::optional<SessionHandle>& session,
                         std::string_view name, UserLevel level,
                         const std::optional<RemoteRequester>& remote) {
  // A session handle takes precedence: when there is one, remote is not looked at.
  if (session) {
    if (!runtime.registry) {
      return false;
    }
    const SessionSummary summary = runtime.registry->session_summary(*session);
    return summary.found() && summary.name == name && is_level_number(summary.level, level);
  }
  if (remote) {
    const std::optional<OnlineUser> found = find_online_user(user_egress_of(runtime), name);
    if (!found || found->user.level != level) {
      return false;
    }
    // Name and level are not enough. A local user, or one behind another link or slot, who now
    // holds the name must not pass for the requester.
    const auto* location = std::get_if<RemoteUserLocation>(&found->user.location);
    return location != nullptr && location->link_id == remote->link_id &&
           location->link_slot == remote->link_slot;
  }
  return level == UserLevel::Console &&
         encoding::ascii_iequals(name, runtime.console_username.read());
}

} // namespace kestrum
