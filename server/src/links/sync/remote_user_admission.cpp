#include "links/sync/remote_user_admission.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

std::expected<bool, LinkSinkError>
decide_multi_login(const SessionRegistry& sessions, const NetworkUserDirectory& directory,
                   const StoredAccountLevel& stored_level, const RemoteUserRecord& record,
                   std::optional<UserLevel> other_holder) {
  const NetworkUserView& newcomer = record.entry;
  if (!record.registered || newcomer.level == UserLevel::Console ||
      other_holder == UserLevel::Console) {
    return false;
  }
  const std::string key = nick_key(newcomer.name);
  const std::vector<SessionSnapshot> terminals = sessions.snapshots_by_username(key);
  std::vector<NetworkUserView> others = directory.remote_user_entries(newcomer.name);
  std::erase_if(others, [&](const NetworkUserView& entry) { return entry.link_id == newcomer.link_id; });
  if (terminals.empty() && others.empty() && !other_holder) {
    // Nobody the newcomer could stand beside, unless a login of the nick is under way.
    const std::string keys[] = {key};
    const auto presence = sessions.lookup_local_sessions(keys).second;
    if (presence.empty() || presence.front() == LocalPresence::Absent) {
      return false;
    }
  }
  const bool local_refuses = std::ranges::any_of(terminals, [](const SessionSnapshot& terminal) {
    return !terminal.identity.account || terminal.identity.level == UserLevel::Console;
  });
  const bool remote_refuses = std::ranges::any_of(
      others, [](const NetworkUserView& entry) { return entry.level == UserLevel::Console; });
  if (local_refuses || remote_refuses) {
    return false;
  }
  if (!stored_level) {
    return false;
  }
  const auto level = stored_level(key);
  if (!level) {
    DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED").field("error_id", "multi-login-account-lookup").emit();
    return std::unexpected(LinkSinkError::MultiLoginAccountLookup);
  }
  return level->has_value() && **level != UserLevel::Console;
}

} // namespace kestrum
