// Lifecycle hand-over: the LifecycleSnapshot that describes a terminal to linked servers,
// its enrichment with the user's live figures, and the two published changes that the
// lifecycle consumer and the periodic tasks make (link speed, demotion to Leech).

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/saturating_count.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "registry/session_registry.hpp"
#include "registry/session_registry_end.hpp"

namespace kestrum {
namespace {

// Takes the first live terminal in the slot's order, which need not be the preferred one; null
// when the user has none.
const SessionEntry* first_live(const UserSlot& user) noexcept {
  for (const SessionEntry& entry : user.terminals) {
    if (entry.live()) {
      return &entry;
    }
  }
  return nullptr;
}

} // namespace

// Set under the state lock because snapshots read the credential while holding that same lock.
void SessionRegistry::set_console_credential(std::string credential) {
  const auto lock = lock_state();
  console_credential_ = std::move(credential);
}

// Dereferences the entry's record unchecked, so callers first make sure the entry is live or
// committed. The flood muzzle comes in as a flag because it depends on all terminals of the user,
// while the transfer and share figures here are this terminal's own until the enrichment replaces
// them.
LifecycleSnapshot lifecycle_snapshot_of(const SessionEntry& entry, bool flood_muzzle_running,
                                        std::string_view console_credential) {
  const SessionRecord& record = *entry.record;
  const SessionIdentity& identity = record.identity;
  const TransferCounters& counters = identity.transfer_counters;
  std::string login_text;
  // The Console level wins over the other cases. Otherwise only a user without an account who left
  // a login secret gets a text, and for everyone else it stays empty.
  if (identity.level == UserLevel::Console) {
    login_text = std::string(console_credential);
  } else if (!identity.account && entry.login_secret) {
    login_text = encode_legacy_password(*entry.login_secret);
  }
  // A status figure that is absent becomes -1, which keeps it apart from a real 0.
  return LifecycleSnapshot{
      .level = user_level_number(identity.level),
      .name = identity.name,
      .client = identity.client,
      .ipv4_address = identity.ipv4_address,
      .login_text = std::move(login_text),
      .current_uploads = counters.current_uploads,
      .current_downloads = counters.current_downloads,
      .total_uploads = counters.total_uploads,
      .total_downloads = counters.total_downloads,
      .status_third = counters.status_third ? std::int64_t{*counters.status_third} : -1,
      .status_fourth = counters.status_fourth ? std::int64_t{*counters.status_fourth} : -1,
      .shared_files = identity.shared_files,
      .login_time = record.login_time,
      .data_port = identity.data_port,
      .account = identity.account,
      .cloaked = identity.cloaked,
      .muzzled = identity.muzzled || flood_muzzle_running,
      .link_speed = identity.link_speed,
  };
}

// One muzzled live terminal is enough to mark the whole user. The end must be later than now, so a
// muzzle that ends exactly now no longer counts. It walks the slot's terminals, so the callers
// here hold the state lock.
bool SessionRegistry::flood_muzzle_running(const UserSlot& user) const {
  const auto now = clock_->monotonic_now();
  return std::any_of(user.terminals.begin(), user.terminals.end(),
                     [now](const SessionEntry& entry) {
                       return entry.live() && entry.record->flood_muzzled_until &&
                              *entry.record->flood_muzzled_until > now;
                     });
}

// The batch form returns one place per name, so front() exists even for an unknown user and is
// then empty.
std::optional<LifecycleSnapshot>
SessionRegistry::lifecycle_snapshot_by_username(std::string_view nickname) const {
  const std::string name(nickname);
  return std::move(lifecycle_snapshots_by_username(std::span(&name, 1)).front());
}

// Result i belongs to nickname i. A place stays empty when the name has no slot or its preferred
// terminal is not committed.
std::vector<std::optional<LifecycleSnapshot>>
SessionRegistry::lifecycle_snapshots_by_username(std::span<const std::string> nicknames) const {
  std::vector<std::string> keys;
  keys.reserve(nicknames.size());
  for (const std::string& nickname : nicknames) {
    keys.push_back(nick_key(nickname));
  }
  // One lock for every name: the link relay reads a run of logins at once, beside the
  // commits of the next ones.
  std::vector<LifecycleSnapshot> taken;
  taken.reserve(keys.size());
  {
    const auto lock = lock_state();
    for (const std::string& key : keys) {
      const UserSlot* user = state_.slot(key);
      if (user == nullptr) {
        continue;
      }
      const SessionEntry* entry = preferred_terminal(user->terminals);
      if (entry == nullptr || !entry->committed()) {
        continue;
      }
      taken.push_back(lifecycle_snapshot_of(*entry, flood_muzzle_running(*user), console_credential_));
    }
  }
  // The enrichment keeps the users still online first, in order, and puts those gone
  // meanwhile after them: each snapshot goes back to the first open place of its user (a
  // name asked twice gets the same snapshot twice).
  std::vector<std::optional<LifecycleSnapshot>> found(keys.size());
  // Asked for A, B, A with B leaving meanwhile, the enrichment returns A, A, B: the first A fills
  // place 0, the second finds it taken and fills place 2, and B fills place 1. The break matters
  // because the snapshot has been moved from by then.
  for (LifecycleSnapshot& snapshot : enrich_lifecycle_snapshots(std::move(taken))) {
    const std::string key = nick_key(snapshot.name);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!found[i] && keys[i] == key) {
        found[i] = std::move(snapshot);
        break;
      }
    }
  }
  return found;
}

// Works in stages so that the state lock is not held while the share figures or the transfer
// directory are asked. Each snapshot given comes back exactly once, but users without a preferred
// terminal move to the end and keep the figures they came with.
std::vector<LifecycleSnapshot>
SessionRegistry::enrich_lifecycle_snapshots(std::vector<LifecycleSnapshot> snapshots) const {
  // Without a share count source none of the later stages runs, so the transfer figures stay the
  // terminal's own too.
  if (share_count_source_.get() == nullptr || snapshots.empty()) {
    return snapshots;
  }
  struct Found {
    LifecycleSnapshot snapshot;
    std::string key;
    SessionHandle preferred;
  };
  std::vector<Found> found;
  std::vector<LifecycleSnapshot> unknown;
  {
    const auto lock = lock_state();
    for (LifecycleSnapshot& snapshot : snapshots) {
      std::string key = nick_key(snapshot.name);
      const SessionEntry* entry = state_.find_preferred_terminal(key);
      if (entry == nullptr) {
        unknown.push_back(std::move(snapshot));
        continue;
      }
      // The handle is copied because the entry pointer may not be used once the lock is released.
      const SessionHandle preferred = entry->handle();
      found.push_back(Found{std::move(snapshot), std::move(key), preferred});
    }
  }

  std::vector<SessionHandle> handles;
  handles.reserve(found.size());
  for (const Found& item : found) {
    handles.push_back(item.preferred);
  }
  // The figures are read by position, so handles must keep the order of found. When no figures
  // come back at all, the count becomes 0 rather than the terminal's own number.
  const std::optional<std::vector<ShareFigures>> figures = share_figures_for(handles);
  for (std::size_t i = 0; i < found.size(); ++i) {
    found[i].snapshot.shared_files = figures ? (*figures)[i].files : 0;
  }

  {
    // The lock was released in between, so the slot is looked up again by key; a user who has left
    // since then gets sums of 0.
    const auto lock = lock_state();
    for (Found& item : found) {
      std::uint64_t downloads = 0;
      std::uint64_t uploads = 0;
      if (const UserSlot* user = state_.slot(item.key)) {
        for (const SessionEntry& entry : user->terminals) {
          if (entry.live()) {
            const TransferCounters& counters = entry.record->identity.transfer_counters;
            downloads = saturating_add(downloads, counters.current_downloads);
            uploads = saturating_add(uploads, counters.current_uploads);
          }
        }
      }
      item.snapshot.current_downloads = downloads;
      item.snapshot.current_uploads = uploads;
    }
  }

  TransferDirectory* directory = transfer_directory_.get();
  std::vector<LifecycleSnapshot> out;
  out.reserve(found.size() + unknown.size());
  for (Found& item : found) {
    LifecycleSnapshot& snapshot = item.snapshot;
    if (directory != nullptr) {
      // The directory's current transfers are added to the local sums: live terminals with 2 and 3
      // downloads and a view of 4 give 9.
      if (const auto view = directory->network_user_transfer_view(item.key)) {
        snapshot.current_downloads =
            saturating_add(snapshot.current_downloads, view->current_downloads);
        snapshot.current_uploads = saturating_add(snapshot.current_uploads, view->current_uploads);
      }
    }
    // This call takes the state lock itself, so it has to run after the block above has released
    // it. Unknown totals leave the snapshot's own in place.
    if (const auto totals = transfer_totals_by_username(snapshot.name)) {
      snapshot.total_downloads = totals->first;
      snapshot.total_uploads = totals->second;
    }
    out.push_back(std::move(snapshot));
  }
  for (LifecycleSnapshot& snapshot : unknown) {
    out.push_back(std::move(snapshot));
  }
  return out;
}

// Combines the local record with the one the directory carries, or uses whichever exists; empty
// when neither does. For the local part, 100 downloads against 80 carried give a difference of 20
// and a total of 100, while 50 against 80 give a difference of 0 and a total of 80.
std::optional<std::pair<std::uint64_t, std::uint64_t>>
SessionRegistry::transfer_totals_by_username(std::string_view nickname) const {
  const std::string key = nick_key(nickname);
  // The first live terminal as it would settle now (its account is not read here).
  std::optional<CarriedTransferRecord> record;
  {
    const auto lock = lock_state();
    if (const UserSlot* user = state_.slot(key)) {
      if (const SessionEntry* entry = first_live(*user)) {
        const TransferCounters& counters = entry->record->identity.transfer_counters;
        record = local_transfer_record(transfer_settlement(
            AccountRef{}, counters.total_downloads, counters.total_uploads, user->carried_totals, false));
      }
    }
  }
  if (TransferDirectory* directory = transfer_directory_.get()) {
    if (const std::optional<CarriedTransferRecord> carried = directory->carried_transfer_lookup(key)) {
      record = record ? merge_carried_records(*record, *carried) : *carried;
    }
  }
  if (!record) {
    return std::nullopt;
  }
  return carried_record_totals(*record);
}

// Takes over the caller's state lock, under which the target must have been found live, and
// releases it before waiting.
LinkSpeedChange SessionRegistry::change_link_speed_locked(std::unique_lock<ReadMostlyMutex> lock,
                                                          SessionEntry& target,
                                                          std::uint8_t speed) {
  SessionIdentity& identity = target.record->identity;
  // An equal speed publishes nothing, and the lock is released on return.
  if (identity.link_speed == speed) {
    return LinkSpeedChange{LinkSpeedChange::Outcome::Unchanged, std::nullopt};
  }
  const std::string& username_key = state_.sessions.at(target.id).username_key;
  const UserSlot* user = state_.slot(username_key);
  // Set before the snapshot and the upsert are made, so that both carry the new speed.
  identity.link_speed = speed;
  std::vector<LifecycleSnapshot> one{
      lifecycle_snapshot_of(target, user != nullptr && flood_muzzle_running(*user),
                            console_credential_)};
  const bool dispatch_was_pending = state_.append_upsert(target);
  Publication publication = take_publication(dispatch_was_pending);
  lock.unlock();

  // The lock must be gone by now, since the enrichment takes it again. One snapshot goes in and
  // one comes out, so back() exists.
  publish_and_wait(std::move(publication));
  one = enrich_lifecycle_snapshots(std::move(one));
  return LinkSpeedChange{LinkSpeedChange::Outcome::Changed, std::move(one.back())};
}

LinkSpeedChange SessionRegistry::set_link_speed(const SessionHandle& target, std::uint8_t speed) {
  auto lock = lock_state();
  SessionEntry* entry = state_.find_entry_mut(target);
  if (entry == nullptr || !entry->live()) {
    return LinkSpeedChange{LinkSpeedChange::Outcome::NotFound, std::nullopt};
  }
  return change_link_speed_locked(std::move(lock), *entry, speed);
}

// Actor and target are checked under the same lock that covers the change, so neither rank can
// shift in between. Every refusal gives the same error, whether a session is missing, the actor is
// below moderator or does not outrank the target.
std::expected<LinkSpeedChange, SessionRegistryError>
SessionRegistry::set_link_speed_as(const SessionHandle& actor, const SessionHandle& target,
                                   std::uint8_t speed) {
  auto lock = lock_state();
  const SessionEntry* acting = state_.find_entry(actor);
  SessionEntry* entry = state_.find_entry_mut(target);
  if (acting == nullptr || !acting->live() ||
      !is_moderator_or_above(acting->record->identity.level) || entry == nullptr ||
      !entry->live() ||
      !outranks(acting->record->identity.level, entry->record->identity.level)) {
    return std::unexpected(SessionRegistryError::ReservationNotFound);
  }
  return change_link_speed_locked(std::move(lock), *entry, speed);
}

// Makes no rank check of its own. A user already at Leech causes no publication; otherwise the
// call returns only after waiting for it, with the lock released.
DemoteOutcome SessionRegistry::demote_to_leech(const SessionHandle& handle) {
  auto lock = lock_state();
  SessionEntry* entry = state_.find_entry_mut(handle);
  if (entry == nullptr || !entry->live()) {
    return DemoteOutcome::NotFound;
  }
  SessionIdentity& identity = entry->record->identity;
  if (identity.level == UserLevel::Leech) {
    return DemoteOutcome::AlreadyLeech;
  }
  identity.level = UserLevel::Leech;
  const bool dispatch_was_pending = state_.append_upsert(*entry);
  Publication publication = take_publication(dispatch_was_pending);
  lock.unlock();
  publish_and_wait(std::move(publication));
  return DemoteOutcome::Demoted;
}

} // namespace kestrum
