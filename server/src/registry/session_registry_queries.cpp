// Lookups: read-only questions about one user or one session. Each takes the registry
// lock once to read (read_state), copies what it returns and releases the lock before
// asking the share catalogue for live figures.

#include <algorithm>

#include "registry/session_registry.hpp"

namespace kestrum {
namespace {

UserProfile profile_of(const SessionEntry& entry) {
  const SessionRecord& record = *entry.record;
  const SessionIdentity& identity = record.identity;
  return UserProfile{
      .transfer_counters = identity.transfer_counters,
      .level = identity.level,
      .name = identity.name,
      .client = identity.client,
      .public_ipv4 = public_ipv4(record),
      .handle = record.handle,
      .shared_files = identity.shared_files,
      .login_time = record.login_time,
      .data_port = identity.data_port,
      .connecting_port = record.connecting_port,
      .ipv4_address = identity.ipv4_address,
      .whois_notice_off = record.whois_notice_off,
      .cloaked = identity.cloaked,
      .encrypted_transport = is_encrypted(record.transport),
      .xkp_login_flag = record.xkp_login_flag,
      .link_speed = identity.link_speed,
  };
}

TerminalView terminal_view_of(const SessionRecord& record) {
  return TerminalView{
      .client = record.identity.client,
      .login_time = record.login_time,
      .data_port = record.identity.data_port,
      .connecting_port = record.connecting_port,
      .address = record.address,
      .ipv4_address = record.identity.ipv4_address,
  };
}

// The live entry with exactly this handle, or null.
const SessionEntry* live_entry(const RegistryState& state, const SessionHandle& handle) {
  const SessionEntry* entry = state.find_entry(handle);
  return entry != nullptr && entry->live() ? entry : nullptr;
}

const SessionEntry* committed_entry(const RegistryState& state, const SessionHandle& handle) {
  const SessionEntry* entry = state.find_entry(handle);
  return entry != nullptr && entry->committed() ? entry : nullptr;
}

const SessionEntry* committed_preferred(const RegistryState& state, std::string_view key) {
  const SessionEntry* entry = state.find_preferred_terminal(key);
  return entry != nullptr && entry->committed() ? entry : nullptr;
}


} // namespace

std::optional<SessionSnapshot> SessionRegistry::snapshot_by_username(std::string_view username_key) const {
  const auto lock = read_state();
  if (const SessionEntry* entry = committed_preferred(state_, username_key)) {
    return *entry->record;
  }
  return std::nullopt;
}

std::vector<SessionSnapshot> SessionRegistry::snapshots_by_username(std::string_view username_key) const {
  return name_holders(username_key).value_or(std::vector<SessionSnapshot>{});
}

std::optional<std::vector<SessionSnapshot>>
SessionRegistry::name_holders(std::string_view username_key) const {
  const auto lock = read_state();
  const UserSlot* user = state_.slot(username_key);
  if (user == nullptr) {
    return std::nullopt;
  }
  std::vector<SessionSnapshot> snapshots;
  for (const SessionEntry& entry : user->terminals) {
    if (entry.committed()) {
      snapshots.push_back(*entry.record);
    }
  }
  return snapshots;
}

std::optional<SessionSnapshot> SessionRegistry::snapshot_by_session(const SessionHandle& handle) const {
  const auto lock = read_state();
  if (const SessionEntry* entry = live_entry(state_, handle)) {
    return *entry->record;
  }
  return std::nullopt;
}

std::optional<SessionSnapshot>
SessionRegistry::find_terminal_snapshot(std::string_view username_key, const SessionHandle& handle) const {
  const auto lock = read_state();
  if (const UserSlot* user = state_.slot(username_key)) {
    for (const SessionEntry& entry : user->terminals) {
      if (entry.handle() == handle && entry.live()) {
        return *entry.record;
      }
    }
  }
  return std::nullopt;
}

std::vector<SessionSnapshot> SessionRegistry::sibling_session_snapshots(const SessionHandle& handle) const {
  std::vector<SessionSnapshot> snapshots;
  const auto lock = read_state();
  if (const UserSlot* user = state_.slot_of_id(handle.id)) {
    for (const SessionEntry& entry : user->terminals) {
      if (entry.live() && entry.handle() != handle) {
        snapshots.push_back(*entry.record);
      }
    }
  }
  return snapshots;
}

SessionSummary SessionRegistry::session_summary(const SessionHandle& handle) const {
  SessionSummary summary;
  summary.handle = handle;
  const auto lock = read_state();
  const SessionEntry* entry = committed_entry(state_, handle);
  if (entry == nullptr) {
    return summary;
  }
  const SessionRecord& record = *entry->record;
  summary.level = user_level_number(record.identity.level);
  summary.name = record.identity.name;
  summary.public_ipv4 = public_ipv4(record);
  summary.login_time = record.login_time;
  summary.data_port = record.identity.data_port;
  summary.muzzled = record.identity.muzzled;
  summary.error_notice_off = record.identity.error_notice_off;
  summary.ipv4_address = record.identity.ipv4_address;
  summary.xkp_9274_on = record.xkp_9274_on;
  return summary;
}

std::optional<SessionAccountView> SessionRegistry::session_account_view(const SessionHandle& handle) const {
  const auto lock = read_state();
  const SessionEntry* entry = live_entry(state_, handle);
  if (entry == nullptr || !entry->login_secret) {
    return std::nullopt;
  }
  return SessionAccountView{
      .identity = entry->record->identity,
      .whois_notice_off = entry->record->whois_notice_off,
      .login_secret = *entry->login_secret,
      .handle = handle,
  };
}

std::optional<UserProfile> SessionRegistry::user_profile_by_username(std::string_view username_key) const {
  return attach_share_figures(user_profile_by_username_without_shares(username_key));
}

std::optional<UserProfile>
SessionRegistry::user_profile_by_username_without_shares(std::string_view username_key) const {
  const auto lock = read_state();
  const SessionEntry* entry = committed_preferred(state_, username_key);
  if (entry == nullptr || !entry->alive_set()) {
    return std::nullopt;
  }
  return profile_of(*entry);
}

std::optional<UserProfile> SessionRegistry::user_profile_by_session(const SessionHandle& handle) const {
  std::optional<UserProfile> profile;
  {
    const auto lock = read_state();
    const SessionEntry* entry = committed_entry(state_, handle);
    if (entry == nullptr || !entry->alive_set()) {
      return std::nullopt;
    }
    profile = profile_of(*entry);
  }
  return attach_share_figures(std::move(profile));
}

std::optional<UserProfileWithTerminals>
SessionRegistry::user_profile_with_terminals(const SessionHandle& handle) const {
  const auto lock = read_state();
  const auto key = state_.sessions.find(handle.id);
  if (key == state_.sessions.end()) {
    return std::nullopt;
  }
  const UserSlot* user = key->second.slot;
  if (user == nullptr) {
    return std::nullopt;
  }
  const SessionEntry* found = nullptr;
  for (const SessionEntry& entry : user->terminals) {
    if (entry.id == handle.id && entry.generation == handle.generation) {
      found = &entry;
      break;
    }
  }
  if (found == nullptr || !found->committed() || !found->alive_set()) {
    return std::nullopt;
  }
  UserProfileWithTerminals view{profile_of(*found), key->second.username_key, found->alive, {}};
  view.terminals.reserve(user->terminals.size());
  for (const SessionEntry& entry : user->terminals) {
    if (entry.live()) {
      view.terminals.push_back({entry.handle(), entry.record->identity.data_port});
    }
  }
  return view;
}

std::vector<UserProfile> SessionRegistry::whois_terminals_by_username(std::string_view username_key) const {
  std::vector<UserProfile> profiles;
  {
    const auto lock = read_state();
    if (const UserSlot* user = state_.slot(username_key)) {
      for (const SessionEntry& entry : user->terminals) {
        if (entry.live() && entry.alive_set()) {
          profiles.push_back(profile_of(entry));
        }
      }
    }
  }
  if (profiles.empty()) {
    return profiles;
  }
  std::vector<SessionHandle> handles;
  handles.reserve(profiles.size());
  for (const UserProfile& profile : profiles) {
    handles.push_back(profile.handle);
  }
  if (const auto figures = share_figures_for(handles)) {
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      profiles[i].shared_files = (*figures)[i].files;
    }
  }
  return profiles;
}

std::optional<PresenceProfile> SessionRegistry::presence_profile_by_name(std::string_view nickname) const {
  const std::string key = nick_key(nickname);
  std::optional<PresenceProfile> presence;
  {
    const auto lock = read_state();
    const SessionEntry* entry = committed_preferred(state_, key);
    if (entry == nullptr) {
      return std::nullopt;
    }
    const SessionRecord& record = *entry->record;
    presence = PresenceProfile{
        .handle = record.handle,
        .name = record.identity.name,
        .level = record.identity.level,
        .shared_files = record.identity.shared_files,
        .link_speed = record.identity.link_speed,
        .client = record.identity.client,
        .cloaked = record.identity.cloaked,
        .login_time = record.login_time,
    };
  }
  if (const auto figures = share_figures_of(presence->handle)) {
    presence->shared_files = figures->files;
  }
  return presence;
}

std::optional<std::string> SessionRegistry::username_of_session(const SessionHandle& handle) const {
  const auto lock = read_state();
  if (const SessionEntry* entry = committed_entry(state_, handle)) {
    return entry->record->identity.name;
  }
  return std::nullopt;
}

std::pair<bool, std::uint64_t> SessionRegistry::is_user_online(std::string_view username_key) const {
  const auto lock = read_state();
  if (const UserSlot* user = state_.slot(username_key)) {
    const auto live = [](const SessionEntry& entry) { return entry.live(); };
    if (std::any_of(user->terminals.begin(), user->terminals.end(), live)) {
      return {true, user->primary_terminal};
    }
  }
  return {false, 0};
}

std::vector<TerminalHandlePair>
SessionRegistry::terminal_handles_by_username(std::string_view username_key) const {
  std::vector<TerminalHandlePair> pairs;
  const auto lock = read_state();
  if (const UserSlot* user = state_.slot(username_key)) {
    for (const SessionEntry& entry : user->terminals) {
      if (entry.live()) {
        pairs.push_back({entry.handle(), entry.record->identity.data_port});
      }
    }
  }
  return pairs;
}

std::vector<TerminalView> SessionRegistry::terminal_views_by_username(std::string_view username_key) const {
  std::vector<TerminalView> views;
  const auto lock = read_state();
  if (const UserSlot* user = state_.slot(username_key)) {
    for (const SessionEntry& entry : user->terminals) {
      if (entry.live()) {
        views.push_back(terminal_view_of(*entry.record));
      }
    }
  }
  return views;
}

std::vector<SessionHandle> SessionRegistry::terminal_ids_of_same_user(const SessionHandle& handle) const {
  const auto lock = read_state();
  return state_.terminal_handles_of(handle);
}

std::vector<CloseWatchPair> SessionRegistry::terminal_close_watches(std::string_view username_key) const {
  std::vector<CloseWatchPair> pairs;
  const auto lock = read_state();
  if (const UserSlot* user = state_.slot(username_key)) {
    for (const SessionEntry& entry : user->terminals) {
      CloseWatchPair pair{.handle = entry.handle(), .control = std::nullopt};
      if (entry.committed()) {
        pair.control = entry.record->control;
      }
      pairs.push_back(std::move(pair));
    }
  }
  return pairs;
}

bool SessionRegistry::hotlist_contains(std::string_view username_key, std::string_view name) const {
  const auto lock = read_state();
  const UserSlot* user = state_.slot(username_key);
  if (user == nullptr) {
    return false;
  }
  for (const SessionEntry& entry : user->terminals) {
    if (!entry.live()) {
      continue;
    }
    for (const HotlistEntry& watched : entry.hotlist) {
      if (watched.username_key == name) {
        return true;
      }
    }
  }
  return false;
}

bool SessionRegistry::ignore_list_contains(std::string_view owner_key, std::string_view nickname) const {
  const std::string ignored = nick_key(nickname);
  const auto lock = read_state();
  const UserSlot* user = state_.slot(owner_key);
  if (user == nullptr) {
    return false;
  }
  for (const SessionEntry& entry : user->terminals) {
    if (!entry.committed() || !entry.record->ignore_list) {
      continue;
    }
    const std::vector<std::string>& names = *entry.record->ignore_list;
    if (std::find(names.begin(), names.end(), ignored) != names.end()) {
      return true;
    }
  }
  return false;
}

std::optional<std::uint64_t> SessionRegistry::shared_file_count(const SessionHandle& handle) const {
  std::uint64_t stored = 0;
  {
    const auto lock = read_state();
    const SessionEntry* entry = committed_entry(state_, handle);
    if (entry == nullptr) {
      return std::nullopt;
    }
    stored = entry->record->identity.shared_files;
  }
  if (const auto figures = share_figures_of(handle)) {
    return figures->files;
  }
  return stored;
}

std::optional<SessionSnapshot> SessionRegistry::terminal_for_file(std::string_view username_key,
                                                                  std::string_view file_name,
                                                                  bool firewalled_first) const {
  std::vector<SessionSnapshot> live;
  {
    const auto lock = read_state();
    if (const UserSlot* user = state_.slot(username_key)) {
      for (const SessionEntry& entry : user->terminals) {
        if (entry.live()) {
          live.push_back(*entry.record);
        }
      }
    }
  }
  if (live.size() < 2) {
    // Locks again; a user whose terminals are all closing still has a preferred one.
    return snapshot_by_username(username_key);
  }
  std::vector<const SessionSnapshot*> candidates;
  if (ShareCountSource* source = share_count_source_.get()) {
    if (const auto holders = source->read_share_holders(username_key, file_name)) {
      for (const SessionSnapshot& snapshot : live) {
        if (std::find(holders->begin(), holders->end(), snapshot.handle) != holders->end()) {
          candidates.push_back(&snapshot);
        }
      }
    }
  }
  if (candidates.empty()) {
    for (const SessionSnapshot& snapshot : live) {
      candidates.push_back(&snapshot);
    }
  }
  const auto wanted = [firewalled_first](const SessionSnapshot* snapshot) {
    return (snapshot->identity.data_port == 0) == firewalled_first;
  };
  const auto chosen = std::find_if(candidates.begin(), candidates.end(), wanted);
  return chosen != candidates.end() ? **chosen : *candidates.front();
}

ShareAnswer SessionRegistry::user_shares_file(std::string_view username_key, std::string_view file_name) const {
  std::vector<SessionHandle> handles;
  {
    const auto lock = read_state();
    const UserSlot* user = state_.slot(username_key);
    if (user == nullptr) {
      return ShareAnswer::No;
    }
    for (const SessionEntry& entry : user->terminals) {
      if (entry.live()) {
        handles.push_back(entry.handle());
      }
    }
  }
  ShareCountSource* source = share_count_source_.get();
  if (source == nullptr) {
    return ShareAnswer::Unknown;
  }
  const auto holders = source->read_share_holders(username_key, file_name);
  if (!holders) {
    return ShareAnswer::Unknown;
  }
  for (const SessionHandle& handle : handles) {
    if (std::find(holders->begin(), holders->end(), handle) != holders->end()) {
      return ShareAnswer::Yes;
    }
  }
  return ShareAnswer::No;
}

std::optional<std::array<std::uint8_t, 16>> SessionRegistry::user_ipv6_address(std::string_view nickname) const {
  const std::string key = nick_key(nickname);
  const auto lock = read_state();
  const SessionEntry* entry = committed_preferred(state_, key);
  if (entry == nullptr) {
    return std::nullopt;
  }
  const SessionRecord& record = *entry->record;
  if (!is_plain_ipv6(record.address) || record.identity.ipv4_address) {
    return std::nullopt;
  }
  return record.address.octets;
}

bool SessionRegistry::offer_frame(const SessionHandle& handle, protocol::SharedBytes frame) const {
  BudgetedSender outbox;
  {
    const auto lock = read_state();
    const SessionEntry* entry = live_entry(state_, handle);
    if (entry == nullptr) {
      return false;
    }
    outbox = entry->record->outbox;
  }
  OutboxMessage message;
  message.frames.push_back(std::move(frame));
  return try_send_within_byte_budget(outbox, std::move(message)).status == OutboxSendStatus::Sent;
}

} // namespace kestrum
