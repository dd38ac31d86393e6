// Changes a user makes to its own live sessions: user modes, the hotlist, transfer
// counters and the cloak; and the two RegistryState helpers the change operations share.

#include <algorithm>
#include <limits>

#include "core/diagnostic_line.hpp"
#include "core/saturating_count.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "protocol/users/user_mode.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

const SessionEntry* RegistryState::find_live(const SessionHandle& handle) const noexcept {
  const SessionEntry* entry = find_entry(handle);
  return entry != nullptr && entry->live() ? entry : nullptr;
}

SessionEntry* RegistryState::find_live(const SessionHandle& handle) noexcept {
  return const_cast<SessionEntry*>(std::as_const(*this).find_live(handle));
}

bool RegistryState::append_upsert(SessionEntry& entry) {
  const std::string& username_key = sessions.at(entry.id).username_key;
  entry.row_published = true;
  return append_event(
      PendingEvent{sorted_session_key(username_key, entry.id), published_record_of(entry)});
}

bool RegistryState::append_row_removal(SessionEntry& entry, std::string row_key) {
  entry.row_published = false;
  return append_event(PendingEvent{std::move(row_key), {}});
}

std::optional<ModeState> SessionRegistry::mode_state(const SessionHandle& handle) const {
  const auto lock = lock_state();
  const SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr) {
    return std::nullopt;
  }
  const SessionIdentity& identity = entry->record->identity;
  return ModeState{identity.level, identity.mode_mask};
}

UserModeOutcome SessionRegistry::apply_user_mode(const SessionHandle& handle,
                                                 std::string_view mode_text) {
  const auto lock = lock_state();
  SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr) {
    return UserModeOutcome{UserModeOutcome::Kind::NotFound, std::nullopt};
  }
  SessionRecord& record = *entry->record;
  SessionIdentity& identity = record.identity;
  const std::uint64_t mask =
      protocol::apply_user_mode(identity.mode_mask, mode_text, is_moderator_or_above(identity.level));
  if (mask == identity.mode_mask) {
    return UserModeOutcome{UserModeOutcome::Kind::Unchanged, std::nullopt};
  }
  set_mode_mask(identity, mask);
  record.whois_notice_off = (mask & protocol::kUserModeWhois) != 0;
  ++state_.revision;
  return UserModeOutcome{
      UserModeOutcome::Kind::Changed,
      UserModeChange{identity.name, mask, identity.account, identity.wallop_notice_off}};
}

HotlistAddOutcome SessionRegistry::hotlist_add(const SessionHandle& handle,
                                               std::string_view username_key,
                                               std::string_view display_name,
                                               std::uint64_t limit) {
  const auto lock = lock_state();
  SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr) {
    return HotlistAddOutcome::NotFound;
  }
  std::vector<HotlistEntry>& hotlist = entry->hotlist;
  const bool listed = std::any_of(hotlist.begin(), hotlist.end(), [&](const HotlistEntry& item) {
    return item.username_key == username_key;
  });
  if (listed) {
    return HotlistAddOutcome::AlreadyListed;
  }
  if (limit != 0 && !is_moderator_or_above(entry->record->identity.level) &&
      hotlist.size() >= limit) {
    return HotlistAddOutcome::Full;
  }
  hotlist.push_back(HotlistEntry{std::string(username_key), std::string(display_name)});
  state_.index_hotlist_entry(username_key, entry->id);
  return HotlistAddOutcome::Added;
}

HotlistRemoveOutcome SessionRegistry::hotlist_remove(const SessionHandle& handle,
                                                     std::string_view username_key) {
  const auto lock = lock_state();
  SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr) {
    return HotlistRemoveOutcome::NotFound;
  }
  std::vector<HotlistEntry>& hotlist = entry->hotlist;
  const auto found = std::find_if(hotlist.begin(), hotlist.end(), [&](const HotlistEntry& item) {
    return item.username_key == username_key;
  });
  if (found == hotlist.end()) {
    return HotlistRemoveOutcome::NotListed;
  }
  hotlist.erase(found);
  state_.unindex_hotlist_entry(username_key, entry->id);
  return HotlistRemoveOutcome::Removed;
}

std::expected<void, SessionRegistryError>
SessionRegistry::update_transfer_counters(const SessionHandle& handle,
                                          const protocol::TransferStatusChange& update) {
  using Kind = protocol::TransferStatusChange::Kind;
  const auto lock = lock_state();
  SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr) {
    return std::unexpected(SessionRegistryError::ReservationNotFound);
  }
  SessionIdentity& identity = entry->record->identity;
  TransferCounters& counters = identity.transfer_counters;
  // At every level, a Leech's reports too (the ruling in session_registry.hpp).
  switch (update.kind) {
  case Kind::DownloadStarted:
    counters.current_downloads = saturating_add(counters.current_downloads, 1);
    counters.total_downloads = saturating_add(counters.total_downloads, 1);
    break;
  case Kind::DownloadEnded:
    counters.current_downloads = saturating_sub(counters.current_downloads, 1);
    break;
  case Kind::UploadStarted:
    counters.current_uploads = saturating_add(counters.current_uploads, 1);
    counters.total_uploads = saturating_add(counters.total_uploads, 1);
    break;
  case Kind::UploadEnded:
    counters.current_uploads = saturating_sub(counters.current_uploads, 1);
    break;
  case Kind::StatusReport:
    counters.current_downloads = update.downloads;
    counters.current_uploads = update.uploads;
    counters.status_third = update.third;
    counters.status_third_or_zero = update.third.value_or(0);
    counters.status_fourth = update.fourth;
    break;
  }
  counters.observed = true;
  // The totals are the user's, not the terminal's: every live terminal holds the same.
  if (UserSlot* user = state_.slot_of_id(handle.id)) {
    for (SessionEntry& other : user->terminals) {
      if (&other != entry && other.live()) {
        TransferCounters& theirs = other.record->identity.transfer_counters;
        theirs.total_downloads = counters.total_downloads;
        theirs.total_uploads = counters.total_uploads;
      }
    }
  }
  ++state_.revision;
  return {};
}

CloakOutcome SessionRegistry::set_cloak_state(const SessionHandle& handle, CloakRequest request) {
  auto lock = lock_state();
  SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr) {
    return CloakOutcome{CloakOutcome::Kind::NotFound, std::nullopt};
  }
  SessionIdentity& identity = entry->record->identity;
  if (!is_moderator_or_above(identity.level)) {
    return CloakOutcome{CloakOutcome::Kind::NotPermitted, std::nullopt};
  }
  const bool cloaked = request == CloakRequest::Toggle ? !identity.cloaked
                                                        : request == CloakRequest::On;
  if (cloaked == identity.cloaked) {
    return CloakOutcome{CloakOutcome::Kind::Unchanged, std::nullopt};
  }
  identity.cloaked = cloaked;
  const bool dispatch_was_pending = state_.append_upsert(*entry);
  if (UserSlot* user = state_.slot_of_id(handle.id)) {
    for (SessionEntry& other : user->terminals) {
      if (&other != entry && other.live()) {
        other.record->identity.cloaked = cloaked;
        (void)state_.append_upsert(other);
      }
    }
  }
  CloakChange change{identity.name, cloaked, identity.link_speed};
  Publication publication = take_publication(dispatch_was_pending);
  lock.unlock();
  publish_and_wait(std::move(publication));
  return CloakOutcome{CloakOutcome::Kind::Changed, std::move(change)};
}

void SessionRegistry::persist_cloak_state(const Database& database,
                                          const SessionIdentity& identity) {
  if (!identity.account || !is_moderator_or_above(identity.level)) {
    return;
  }
  if (auto stored = set_cloak_flag(database, *identity.account, identity.cloaked); !stored) {
    DiagnosticLine("KESTRUM_SESSION_CLOAK_STATE_DEGRADED")
        .field("error", error_text(stored.error()))
        .emit();
  }
}

} // namespace kestrum
