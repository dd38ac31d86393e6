/*
 * Decides what becomes of a remote newcomer whose nick may be held: first whether it and the
 * holders can be terminals of one account, then, with multi-login off, whose login came first.
 * settle_nick_claim asks decide_multi_login and then reads the holders afresh to compare login
 * times. Neither function changes the registry or the directory; the caller acts on the answer.
 */
#include "links/sync/remote_user_admission.hpp"

#include <algorithm>
#include <string>
#include <tuple>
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
  // An empty `other_holder` compares unequal to Console, so having no named holder does not refuse
  // here.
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
    // One key is asked for, so the first entry is its answer; an empty list counts as Absent.
    const auto presence = sessions.lookup_local_sessions(keys).second;
    if (presence.empty() || presence.front() == LocalPresence::Absent) {
      return false;
    }
  }
  // With no terminals any_of is false, so an empty list refuses nothing and the decision passes to
  // the later checks.
  const bool local_refuses = std::ranges::any_of(terminals, [](const SessionSnapshot& terminal) {
    return !terminal.identity.account || terminal.identity.level == UserLevel::Console;
  });
  const bool remote_refuses = std::ranges::any_of(
      others, [](const NetworkUserView& entry) { return entry.level == UserLevel::Console; });
  if (local_refuses || remote_refuses) {
    return false;
  }
  // The blocking account read comes last, after the in-memory checks have had their chance to
  // refuse. Without a reader the answer is no, since calling an empty std::function throws.
  if (!stored_level) {
    return false;
  }
  const auto level = stored_level(key);
  if (!level) {
    DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED").field("error_id", "multi-login-account-lookup").emit();
    return std::unexpected(LinkSinkError::MultiLoginAccountLookup);
  }
  // No stored account gives false, just as a Console account does.
  return level->has_value() && **level != UserLevel::Console;
}

std::expected<NickClaim, LinkSinkError>
settle_nick_claim(const SessionRegistry& sessions, const NetworkUserDirectory& directory,
                  const StoredAccountLevel& stored_level, const RemoteUserRecord& record,
                  std::optional<UserLevel> other_holder, bool multi_login,
                  std::int32_t local_server) {
  const auto one_account = decide_multi_login(sessions, directory, stored_level, record, other_holder);
  if (!one_account) {
    return std::unexpected(one_account.error());
  }
  if (!*one_account) {
    return NickClaim::Clash;
  }
  if (multi_login) {
    return NickClaim::Share;
  }
  const NetworkUserView& newcomer = record.entry;
  // Orders by login time, then by server handle. Against a newcomer at time 100 on server 5,
  // holders (99, 7) and (100, 3) are first, while (100, 7) is not.
  const auto first = [&](std::uint64_t login_time, std::int32_t server) {
    return std::tie(login_time, server) < std::tie(newcomer.login_time, newcomer.link_slot);
  };
  for (const SessionSnapshot& terminal : sessions.snapshots_by_username(nick_key(newcomer.name))) {
    if (first(terminal.login_time, local_server)) {
      return NickClaim::Yields;
    }
  }
  // Every other server's login counts, whichever link its report came through.
  for (const NetworkUserView& entry : directory.remote_user_entries(newcomer.name)) {
    // Entries are skipped by home server here, not by link as in the decision, so a login on
    // another server behind the newcomer's own link can still make it yield.
    if (entry.link_slot != newcomer.link_slot && first(entry.login_time, entry.link_slot)) {
      return NickClaim::Yields;
    }
  }
  return NickClaim::Takes;
}

} // namespace kestrum
