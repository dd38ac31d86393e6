// Walks over the whole registry: recipient lists for notices, listings of everyone
// online, and counts. Each takes the registry lock once, copies what it returns and asks
// the share catalogue for live figures only after releasing the lock.

#include <algorithm>

#include "registry/session_registry.hpp"

namespace kestrum {
namespace {

bool by_name_bytes(std::string_view a, std::string_view b) noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

const SessionEntry* committed_preferred(const UserSlot& user) noexcept {
  const SessionEntry* entry = preferred_terminal(user.terminals);
  return entry != nullptr && entry->committed() ? entry : nullptr;
}

bool moderator_or_above(const SessionIdentity& identity) noexcept {
  return is_moderator_or_above(identity.level);
}

} // namespace

std::vector<UserAliasRecord> SessionRegistry::server_aliases() const {
  std::vector<UserAliasRecord> aliases;
  const auto lock = lock_state();
  aliases.reserve(state_.users.size());
  for (const auto& [key, user] : state_.users) {
    if (const SessionEntry* entry = committed_preferred(user)) {
      aliases.push_back({entry->record->identity.name, entry->record->identity.ipv4_address});
    }
  }
  return aliases;
}

// ---- Recipient lists ---------------------------------------------------------------------

template <class Test>
std::vector<SessionRecipient> SessionRegistry::recipients_where(Test test) const {
  std::vector<SessionRecipient> recipients;
  const auto lock = lock_state();
  for (const auto& [key, user] : state_.users) {
    for (const SessionEntry& entry : user.terminals) {
      if (entry.committed() && entry.alive_set() && test(entry.record->identity)) {
        recipients.push_back(recipient_of(*entry.record));
      }
    }
  }
  return recipients;
}

std::vector<SessionRecipient> SessionRegistry::wallop_recipients() const {
  return recipients_where([](const SessionIdentity& identity) {
    return moderator_or_above(identity) && (identity.mode_mask & protocol::kUserModeWallop) == 0;
  });
}

std::vector<SessionRecipient>
SessionRegistry::operator_notice_recipients(std::uint64_t mask) const {
  return recipients_where([mask](const SessionIdentity& identity) {
    return moderator_or_above(identity) && (identity.mode_mask & mask) == 0;
  });
}

std::vector<SessionRecipient> SessionRegistry::announcement_recipients() const {
  return recipients_where([](const SessionIdentity& identity) {
    return (identity.mode_mask & protocol::kUserModeAnnounce) == 0;
  });
}

std::vector<SessionRecipient> SessionRegistry::friend_notice_recipients() const {
  return recipients_where([](const SessionIdentity& identity) {
    return moderator_or_above(identity) && !identity.friend_notice_off;
  });
}

std::vector<SessionRecipient> SessionRegistry::cloak_notice_recipients() const {
  return recipients_where([](const SessionIdentity& identity) {
    return moderator_or_above(identity) && !identity.cloak_notice_off;
  });
}

std::vector<SessionRecipient> SessionRegistry::level_notice_recipients() const {
  return recipients_where([](const SessionIdentity& identity) {
    return moderator_or_above(identity) && !identity.level_notice_off;
  });
}

std::vector<SessionRecipient> SessionRegistry::client_session_snapshots() const {
  return recipients_where(
      [](const SessionIdentity& identity) { return identity.level != UserLevel::Console; });
}

// ---- Listings ----------------------------------------------------------------------------

std::vector<HotlistWatcher> SessionRegistry::hotlist_watchers(std::string_view watched_key) const {
  std::vector<HotlistWatcher> watchers;
  const auto lock = read_state();
  const auto indexed = state_.hotlist_index.find(watched_key);
  if (indexed == state_.hotlist_index.end()) {
    return watchers;
  }
  for (const SessionId& id : indexed->second) {
    const auto owner = state_.sessions.find(id);
    if (owner == state_.sessions.end() || owner->second.username_key == watched_key) {
      continue;
    }
    const SessionEntry* entry = state_.find_entry_by_id(id);
    if (entry == nullptr || !entry->live()) {
      continue;
    }
    const auto listed =
        std::find_if(entry->hotlist.begin(), entry->hotlist.end(),
                     [&](const HotlistEntry& item) { return item.username_key == watched_key; });
    if (listed == entry->hotlist.end()) {
      continue;
    }
    const SessionIdentity& identity = entry->record->identity;
    watchers.push_back(HotlistWatcher{
        .level = identity.level,
        .name = identity.name,
        .handle = entry->handle(),
        .text_encoding = identity.text_encoding,
    });
  }
  return watchers;
}

std::vector<OnlineUserRecord> SessionRegistry::sorted_online_names() const {
  std::vector<OnlineUserRecord> records;
  std::vector<SessionHandle> handles;
  {
    const auto lock = lock_state();
    records.reserve(state_.users.size());
    handles.reserve(state_.users.size());
    for (const auto& [key, user] : state_.users) {
      const SessionEntry* entry = committed_preferred(user);
      if (entry == nullptr) {
        continue;
      }
      const SessionRecord& record = *entry->record;
      records.push_back(OnlineUserRecord{
          .level = record.identity.level,
          .name = record.identity.name,
          .client = record.identity.client,
          .shared_files = record.identity.shared_files,
          .login_time = record.login_time,
          .cloaked = record.identity.cloaked,
          .link_speed = record.identity.link_speed,
      });
      handles.push_back(entry->handle());
    }
  }
  if (const auto figures = share_figures_for(handles)) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      records[i].shared_files = (*figures)[i].files;
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const OnlineUserRecord& a, const OnlineUserRecord& b) {
                     return by_name_bytes(a.name, b.name);
                   });
  return records;
}

std::vector<UserLevel> SessionRegistry::online_user_levels() const {
  std::vector<UserLevel> levels;
  const auto lock = lock_state();
  levels.reserve(state_.users.size());
  for (const auto& [key, user] : state_.users) {
    if (const SessionEntry* entry = committed_preferred(user)) {
      levels.push_back(entry->record->identity.level);
    }
  }
  return levels;
}

std::vector<LiveSessionLevel> SessionRegistry::live_session_levels() const {
  std::vector<LiveSessionLevel> levels;
  const auto lock = lock_state();
  for (const auto& [key, user] : state_.users) {
    for (const SessionEntry& entry : user.terminals) {
      if (entry.live()) {
        levels.push_back(LiveSessionLevel{entry.handle(), entry.record->identity.level});
      }
    }
  }
  return levels;
}

std::vector<MinimumShareCandidate>
SessionRegistry::minimum_share_candidates(std::uint64_t now_unix_secs,
                                          std::uint64_t minimum_age_secs) const {
  std::vector<MinimumShareCandidate> candidates;
  {
    const auto lock = lock_state();
    for (const auto& [key, user] : state_.users) {
      const SessionEntry* first = nullptr;
      std::uint64_t earliest = 0;
      std::vector<SessionHandle> handles;
      for (const SessionEntry& entry : user.terminals) {
        if (!entry.live()) {
          continue;
        }
        if (first == nullptr) {
          first = &entry;
          earliest = entry.record->login_time;
        }
        earliest = std::min(earliest, entry.record->login_time);
        handles.push_back(entry.handle());
      }
      if (first == nullptr || moderator_or_above(first->record->identity)) {
        continue;
      }
      const std::uint64_t age = now_unix_secs > earliest ? now_unix_secs - earliest : 0;
      if (!(minimum_age_secs < age)) {
        continue;
      }
      const SessionRecord& record = *first->record;
      candidates.push_back(MinimumShareCandidate{
          .handles = std::move(handles),
          .name = record.identity.name,
          .client = record.identity.client,
          .text_encoding = record.identity.text_encoding,
          .shared_files = record.identity.shared_files,
          .first_handle = first->handle(),
          .address = record.address,
      });
    }
  }
  std::vector<SessionHandle> firsts;
  firsts.reserve(candidates.size());
  for (const MinimumShareCandidate& candidate : candidates) {
    firsts.push_back(candidate.first_handle);
  }
  if (const auto figures = share_figures_for(firsts)) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      candidates[i].shared_files = (*figures)[i].files;
    }
  }
  return candidates;
}

std::vector<AccountRef> SessionRegistry::online_account_refs() const {
  std::vector<AccountRef> accounts;
  const auto lock = lock_state();
  for (const auto& [key, user] : state_.users) {
    const SessionEntry* entry = committed_preferred(user);
    if (entry != nullptr && entry->record->identity.account) {
      accounts.push_back(*entry->record->identity.account);
    }
  }
  return accounts;
}

std::expected<std::vector<LifecycleSnapshot>, SessionRegistryError>
SessionRegistry::online_sync_snapshot(std::size_t limit) const {
  std::vector<LifecycleSnapshot> snapshots;
  {
    const auto lock = lock_state();
    for (const auto& [key, user] : state_.users) {
      if (const SessionEntry* entry = committed_preferred(user)) {
        snapshots.push_back(lifecycle_snapshot_of(*entry, flood_muzzle_running(user), console_credential_));
      }
    }
    if (snapshots.size() > limit) {
      return std::unexpected(SessionRegistryError::SnapshotLimitExceeded);
    }
  }
  snapshots = enrich_lifecycle_snapshots(std::move(snapshots));
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const LifecycleSnapshot& a, const LifecycleSnapshot& b) {
                     return by_name_bytes(a.name, b.name);
                   });
  return snapshots;
}

DirectoryPage SessionRegistry::directory_page(const std::optional<std::string>& cursor,
                                              std::uint16_t limit,
                                              const std::optional<std::string>& filter) const {
  DirectoryPage page;
  PublishedSessionDirectory directory;
  {
    const auto lock = lock_state();
    directory = state_.published_directory;
    page.revision = state_.published_revision;
  }
  const std::optional<std::string> folded_filter =
      filter ? std::optional<std::string>(nick_key(*filter)) : std::nullopt;
  const auto matches = [&](const PublishedSessionRecord& record) {
    return !folded_filter || nick_key(record.name).find(*folded_filter) != std::string::npos;
  };
  const std::size_t wanted = std::size_t{limit} + 1;
  std::vector<PublishedSessionDirectory::Row> taken;

  if (!folded_filter) {
    page.total = directory.size();
    for (auto it = cursor ? directory.upper_bound(*cursor) : directory.begin();
         it != directory.end() && taken.size() < wanted; ++it) {
      taken.push_back(*it);
    }
  } else {
    for (const auto& row : directory) {
      if (!matches(row.second)) {
        continue;
      }
      ++page.total;
      const bool after_cursor = !cursor || std::string_view(row.first) > std::string_view(*cursor);
      if (after_cursor && taken.size() < wanted) {
        taken.push_back(row);
      }
    }
  }
  if (taken.size() > limit) {
    taken.resize(limit);
    if (!taken.empty()) {
      page.next_cursor = taken.back().first;
    }
  }

  std::vector<PublishedSessionRecord> records;
  records.reserve(taken.size());
  for (auto& row : taken) {
    records.push_back(std::move(row.second));
  }
  fill_published_share_figures(records);
  page.rows.reserve(taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    page.rows.emplace_back(std::move(taken[i].first), std::move(records[i]));
  }
  return page;
}

std::vector<PublishedSessionRecord> SessionRegistry::published_session_records() const {
  PublishedSessionDirectory directory;
  {
    const auto lock = lock_state();
    directory = state_.published_directory;
  }
  std::vector<PublishedSessionRecord> records;
  records.reserve(directory.size());
  for (const auto& row : directory) {
    records.push_back(row.second);
  }
  return records;
}

std::vector<PublishedSessionRecord> SessionRegistry::published_records_with_figures() const {
  std::vector<PublishedSessionRecord> records = published_session_records();
  fill_published_share_figures(records);
  return records;
}

std::map<std::string, bool, std::less<>> SessionRegistry::muzzled_by_username() const {
  std::map<std::string, bool, std::less<>> muzzled;
  const auto lock = lock_state();
  for (const auto& [key, user] : state_.users) {
    if (const SessionEntry* entry = committed_preferred(user)) {
      muzzled.emplace(key, entry->record->identity.muzzled);
    }
  }
  return muzzled;
}

// ---- Counts ------------------------------------------------------------------------------

std::size_t SessionRegistry::distinct_user_count() const {
  const auto lock = read_state();
  return state_.distinct_users;
}

std::size_t SessionRegistry::client_user_count() const {
  const auto lock = lock_state();
  std::size_t count = 0;
  for (const auto& [row, key] : state_.sorted_sessions) {
    const SessionEntry* preferred = state_.find_preferred_terminal(key);
    const bool console = preferred != nullptr && preferred->committed() &&
                         preferred->record->identity.level == UserLevel::Console;
    if (!console) {
      ++count;
    }
  }
  return count;
}

std::size_t SessionRegistry::distinct_client_user_count() const {
  const auto lock = lock_state();
  std::size_t count = 0;
  const std::string* previous = nullptr;
  for (const auto& [row, key] : state_.sorted_sessions) {
    // A user's rows are adjacent: only the first of them is weighed.
    if (previous != nullptr && *previous == key) {
      continue;
    }
    previous = &key;
    const SessionEntry* preferred = state_.find_preferred_terminal(key);
    const bool console = preferred != nullptr && preferred->committed() &&
                         preferred->record->identity.level == UserLevel::Console;
    if (!console) {
      ++count;
    }
  }
  return count;
}

std::size_t SessionRegistry::session_count() const {
  const auto lock = read_state();
  return state_.sorted_sessions.size();
}

std::uint64_t SessionRegistry::session_revision() const {
  const auto lock = lock_state();
  return state_.revision;
}

std::pair<std::uint64_t, std::vector<LocalPresence>>
SessionRegistry::lookup_local_sessions(std::span<const std::string> nicknames) const {
  std::vector<std::string> keys;
  keys.reserve(nicknames.size());
  for (const std::string& nickname : nicknames) {
    keys.push_back(nick_key(nickname));
  }
  std::vector<LocalPresence> presence;
  presence.reserve(keys.size());
  const auto lock = lock_state();
  for (const std::string& key : keys) {
    const UserSlot* user = state_.slot(key);
    if (user == nullptr) {
      presence.push_back(LocalPresence::Absent);
      continue;
    }
    const bool committed = std::any_of(user->terminals.begin(), user->terminals.end(),
                                       [](const SessionEntry& entry) { return entry.committed(); });
    presence.push_back(committed ? LocalPresence::Committed : LocalPresence::Reserved);
  }
  return {state_.revision, std::move(presence)};
}

} // namespace kestrum
