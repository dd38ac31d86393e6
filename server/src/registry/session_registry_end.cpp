// The end of a session in the registry: withdrawal, removal in three steps, transfer
// totals and cloak state, the clean-up guard, and the close-request cells the close
// sequence reads.

#include "registry/session_registry_end.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/diagnostic_line.hpp"
#include "core/saturating_count.hpp"
#include "persistence/accounts/account_mutations.hpp"

namespace kestrum {
namespace {

// Takes a terminal out of the registry in steps: its row is withdrawn and its alive flag cleared,
// the entry is marked closing and copied into a RemovalRecord, totals and cloak state are stored
// from that copy, and then the entry is erased and the logout sent. remove_session runs these
// steps and end_session puts the lifecycle lock around them. The closing mark keeps a second,
// unforced removal out while the database work runs without the registry lock. SessionCleanupGuard
// drives the sequence for one handle, and its destructor tries the retry queue and then a forced
// removal when the normal way fails.
void write_totals_store_failure(const AccountStoreError& error) {
  DiagnosticLine("KESTRUM_SESSION_TRANSFER_TOTALS_DEGRADED").field("error", error_text(error)).emit();
}

void write_totals_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_SESSION_TRANSFER_TOTALS_DEGRADED").field("error_id", error_id).emit();
}

} // namespace

// ---- Transfer figures ---------------------------------------------------------------------

TransferSettlement
transfer_settlement(const AccountRef& account, std::uint64_t downloads, std::uint64_t uploads,
                    const std::optional<std::pair<std::uint64_t, std::uint64_t>>& carried,
                    bool last) noexcept {
  // Without a carried baseline the current figure serves as its own baseline, which makes the
  // delta 0. With a baseline of 100 and a figure of 130 the delta is 30, and a figure below the
  // baseline gives 0.
  const std::uint64_t carried_downloads = carried ? carried->first : downloads;
  const std::uint64_t carried_uploads = carried ? carried->second : uploads;
  return TransferSettlement{
      .account = account,
      .downloads = downloads,
      .uploads = uploads,
      .carried_downloads = carried_downloads,
      .carried_uploads = carried_uploads,
      .delta_downloads = saturating_sub(downloads, carried_downloads),
      .delta_uploads = saturating_sub(uploads, carried_uploads),
      .last = last,
  };
}

// The totals never fall below the baseline: a figure of 80 against a carried 100 has a delta of 0,
// and the larger of 80 and 100 is reported.
CarriedTransferRecord local_transfer_record(const TransferSettlement& s) noexcept {
  return CarriedTransferRecord{
      .carried = {.base_downloads = s.carried_downloads,
                  .base_uploads = s.carried_uploads,
                  .downloads_since_base = s.delta_downloads,
                  .uploads_since_base = s.delta_uploads},
      .total_downloads =
          std::max(s.downloads, saturating_add(s.carried_downloads, s.delta_downloads)),
      .total_uploads = std::max(s.uploads, saturating_add(s.carried_uploads, s.delta_uploads)),
  };
}

std::pair<std::uint64_t, std::uint64_t>
merged_transfer_totals(const TransferSettlement& s, const CarriedTransferRecord& carried) noexcept {
  return carried_record_totals(merge_carried_records(local_transfer_record(s), carried));
}

// Copies what the later steps need, because they run after the registry lock is released. The
// caller must hold that lock here.
RemovalRecord removal_record(const SessionEntry& entry, const UserSlot& user,
                             std::string username_key, bool last,
                             const std::optional<Database>& database) {
  RemovalRecord record;
  // A settlement is made only for a committed terminal with an account, and not again once
  // carry_transfer_totals has marked the totals as settled.
  if (!entry.totals_settled && entry.committed() && entry.record->identity.account) {
    const TransferCounters& counters = entry.record->identity.transfer_counters;
    record.settlement =
        transfer_settlement(*entry.record->identity.account, counters.total_downloads,
                            counters.total_uploads, user.carried_totals, last);
  }
  record.username_key = std::move(username_key);
  if (entry.committed()) {
    record.snapshot = *entry.record;
  }
  record.database = database;
  record.committed = entry.committed();
  record.close_code = entry.close_code;
  return record;
}

// Bytes 1, 2 and 255 are written as "1, 2, 255" between the brackets, in decimal and without
// padding.
std::string session_id_byte_list(const SessionId& id) {
  std::string text = "SessionId([";
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    if (i != 0) {
      text += ", ";
    }
    text += fmt::format_int(id.bytes[i]).c_str();
  }
  text += "])";
  return text;
}

// ---- Close requests -----------------------------------------------------------------------

void SessionRegistry::post_close_request(const SessionHandle& handle, CloseRequestKind kind,
                                         std::uint32_t detail) {
  const auto lock = lock_state();
  if (SessionEntry* entry = state_.find_entry_mut(handle)) {
    // There is one cell for each entry, so a later request replaces an earlier one that has not
    // been read.
    entry->close_request = CloseRequest{kind, detail};
  }
}

CloseRequest SessionRegistry::read_close_request(const SessionHandle& handle) const {
  const auto lock = read_state();
  const SessionEntry* entry = state_.find_entry(handle);
  // A session that is gone gives the same default request as one built empty, so the answer does
  // not tell whether the handle is still registered.
  return entry != nullptr ? entry->close_request : CloseRequest{};
}

void SessionRegistry::record_close_code(const SessionHandle& handle, std::uint8_t code) {
  const auto lock = lock_state();
  if (SessionEntry* entry = state_.find_entry_mut(handle)) {
    // Kept on the entry until removal_record copies it into the logout presence, so a code
    // recorded after that copy is not sent.
    entry->close_code = code;
  }
}

// ---- Removal steps ------------------------------------------------------------------------

std::expected<bool, SessionRegistryError> SessionRegistry::end_session(const SessionHandle& handle,
                                                                       bool emit_event) {
  const std::lock_guard lifecycle(*lifecycle_mutex_);
  return remove_session(handle, emit_event);
}

// Takes no lifecycle lock: end_session and the cleanup guard hold it around the call, and taking
// it again on the same thread would deadlock. False means that there was nothing to remove, which
// is not an error.
std::expected<bool, SessionRegistryError>
SessionRegistry::remove_session(const SessionHandle& handle, bool emit_event) {
  auto record = begin_removal(handle, false, emit_event);
  if (!record) {
    return std::unexpected(record.error());
  }
  if (!*record) {
    return false;
  }
  // Has to run between the other two steps: the closing mark already keeps other removals out, and
  // the entry is still there to be marked as settled.
  carry_transfer_totals(handle, **record);
  return finish_removal(handle, std::move(**record));
}

std::optional<SessionRegistry::Publication> SessionRegistry::withdraw_locked(SessionEntry& entry) {
  // The flag is cleared even when the row has gone already. The connection sees it because commit
  // returned this same flag to its caller.
  if (entry.alive) {
    entry.alive->store(false, std::memory_order_release);
  }
  const std::string& username_key = state_.sessions.at(entry.id).username_key;
  std::string row_key = sorted_session_key(username_key, entry.id);
  // Makes a repeated withdrawal harmless: the second call finds no row and has nothing to publish.
  // The caller must hold the registry lock.
  if (!state_.remove_sorted_row(row_key)) {
    return std::nullopt;
  }
  return take_publication(state_.append_row_removal(entry, std::move(row_key)));
}

bool SessionRegistry::logical_disconnect(const SessionHandle& handle,
                                         std::unique_lock<std::mutex> lifecycle) {
  std::unique_lock lock(registry_mutex_);
  SessionEntry* entry = state_.find_entry_mut(handle);
  if (entry == nullptr) {
    return false;
  }
  std::optional<Publication> withdrawal = withdraw_locked(*entry);
  lock.unlock();
  // Both locks are gone before the wait for the publication, so other sessions are not held up by
  // it. The entry stays registered until a removal erases it.
  if (lifecycle.owns_lock()) {
    lifecycle.unlock();
  }
  if (withdrawal) {
    publish_and_wait(std::move(*withdrawal));
  }
  return true;
}

std::expected<std::optional<RemovalRecord>, SessionRegistryError>
SessionRegistry::begin_removal(const SessionHandle& handle, bool force, bool emit_event) {
  // The withdrawal of logical_disconnect (mostly made already by the session's end) and
  // the first step share one section; the withdrawal is published before the answer.
  std::optional<Publication> withdrawal;
  // The lock lives only as long as this lambda, so every way out of it, the errors included,
  // reaches the publication below without the registry lock.
  auto taken = [&]() -> std::expected<std::optional<RemovalRecord>, SessionRegistryError> {
    const auto lock = lock_state();
    SessionEntry* entry = state_.find_entry_mut(handle);
    if (entry == nullptr) {
      return std::optional<RemovalRecord>{};
    }
    withdrawal = withdraw_locked(*entry);
    // The withdrawal above has been made even when this answers CleanupInProgress. Only a forced
    // removal goes past a mark that is already set.
    if (entry->closing && !force) {
      return std::unexpected(SessionRegistryError::CleanupInProgress);
    }
    std::unique_ptr<LifecyclePermit> permit;
    if (emit_event && entry->committed()) {
      // Claimed before the closing mark is set, so a full sink leaves the entry unmarked and a
      // later attempt is not turned away as already in progress.
      auto place = reserve_lifecycle_place();
      if (!place) {
        return std::unexpected(place.error());
      }
      permit = std::move(*place);
    }
    // Set before the scan below, so this terminal counts as leaving. Of two committed terminals,
    // the first to close gets last as false and the second gets it as true, even if the first is
    // not erased yet.
    entry->closing = true;

    const std::string& username_key = state_.sessions.at(handle.id).username_key;
    const UserSlot* user = state_.slot(username_key);
    const bool last = std::all_of(user->terminals.begin(), user->terminals.end(),
                                  [](const SessionEntry& other) {
                                    return !other.committed() || other.closing;
                                  });
    RemovalRecord record = removal_record(*entry, *user, username_key, last, database_);
    record.channel_names = std::exchange(entry->channel_names, {});
    record.permit = std::move(permit);
    return std::optional<RemovalRecord>(std::move(record));
  }();
  if (withdrawal) {
    publish_and_wait(std::move(*withdrawal));
  }
  return taken;
}

void SessionRegistry::carry_transfer_totals(const SessionHandle& handle,
                                            const RemovalRecord& record) {
  // Without a database neither the totals nor the cloak state is stored, and the removal goes on.
  if (!record.database) {
    return;
  }
  const Database& db = *record.database;
  if (const std::optional<TransferSettlement>& s = record.settlement) {
    bool settle = false;
    bool carry = false;
    if (TransferDirectory* directory = transfer_directory_.get(); directory == nullptr) {
      if (auto stored = set_transfer_counts(db, s->account, s->downloads, s->uploads); stored) {
        settle = true;
      } else {
        write_totals_store_failure(stored.error());
      }
    } else if (directory->network_user_transfer_view(record.username_key)) {
      // The user is online elsewhere too: its last terminal hands the totals on.
      if (s->last) {
        // An answer that tests true is the failure. Neither flag is set then, so the baseline
        // stays as it was.
        if (directory->carry_local_transfer(record.username_key, local_transfer_record(*s))) {
          write_totals_degraded("carry-local-transfer");
        } else {
          settle = true;
          carry = true;
        }
      }
    } else {
      // The user is not online elsewhere, so what another place may have handed on is merged with
      // the local figures before the account is written.
      const std::optional<CarriedTransferRecord> carried =
          directory->carried_transfer_lookup(record.username_key);
      const CarriedTransferRecord local = local_transfer_record(*s);
      const auto [downloads, uploads] =
          carried ? merged_transfer_totals(*s, *carried)
                  : std::pair{local.total_downloads, local.total_uploads};
      if (auto stored = set_transfer_counts(db, s->account, downloads, uploads); stored) {
        // The carried record is cleared only after the merged totals are stored, since clearing it
        // first would lose them if the write failed. A failed clearing is reported, but the totals
        // still count as settled.
        if (s->last && directory->clear_carried_transfer(record.username_key)) {
          write_totals_degraded("clear-carried-transfer");
        }
        settle = true;
      } else {
        write_totals_store_failure(stored.error());
      }
    }
    if (settle) {
      const auto lock = lock_state();
      // The slot and the entry are looked up afresh, because the registry was unlocked during the
      // database work and may have changed.
      if (UserSlot* user = state_.slot(record.username_key)) {
        if (carry) {
          // Moves the baseline up to the figures just handed on: after a carry from 100 to 130 the
          // next delta starts at 130, so the 30 is not counted twice.
          user->carried_totals = std::pair{s->downloads, s->uploads};
        }
        if (SessionEntry* entry = state_.find_entry_mut(handle)) {
          entry->totals_settled = true;
        }
      }
    }
  }

  if (record.snapshot) {
    persist_cloak_state(db, record.snapshot->identity);
  }
}

bool SessionRegistry::finish_removal(const SessionHandle& handle, RemovalRecord record) {
  const std::lock_guard membership(membership_mutex_);
  std::unique_lock lock(registry_mutex_);
  UserSlot* user = state_.slot(record.username_key);
  if (user == nullptr) {
    return false;
  }
  std::vector<SessionEntry>& terminals = user->terminals;
  // The closing mark is required as well as the handle: if clear_session_marks has reset it in the
  // meantime, nothing is erased and the answer is false.
  const auto found = std::find_if(terminals.begin(), terminals.end(), [&](const SessionEntry& e) {
    return e.handle() == handle && e.closing;
  });
  if (found == terminals.end()) {
    return false;
  }
  state_.forget_hotlist(*found);
  // A change made between the withdrawal and the start of the removal (while the entry
  // was still live) may have published the row again; otherwise it is gone already and
  // the removal publishes nothing.
  const bool row_published = found->row_published;
  terminals.erase(found);
  // Counted after the erase so that the leaving terminal is left out, and before the slot itself
  // may go, which would end the life of this vector.
  const bool none_committed_left = std::none_of(
      terminals.begin(), terminals.end(), [](const SessionEntry& e) { return e.committed(); });
  // Dropping the empty slot is what frees the nickname for reserve. A remaining reservation keeps
  // the name taken.
  if (terminals.empty()) {
    state_.users.erase(record.username_key);
  }
  state_.sessions.erase(handle.id);
  ++state_.revision;
  // A reservation that was never committed has sent no login, so it goes without publication or
  // presence and only the hook hears of it.
  if (!record.committed) {
    lock.unlock();
    if (SessionRemovalHook* hook = removal_hook_.get()) {
      hook->session_removed(handle);
    }
    return true;
  }

  std::string row_key = sorted_session_key(record.username_key, handle.id);
  state_.remove_sorted_row(row_key);
  std::optional<Publication> publication;
  if (row_published) {
    publication = take_publication(state_.append_event(PendingEvent{std::move(row_key), {}}));
  }
  // The membership mutex stays held until the presence is sent. commit needs it too, so a new
  // login under this name cannot be announced before this logout.
  lock.unlock();
  if (publication) {
    publish_and_wait(std::move(*publication));
  }

  // No logout is sent without a permit, which is the case when begin_removal was called with
  // emit_event false.
  if (record.permit && record.snapshot) {
    SessionSnapshot& snapshot = *record.snapshot;
    record.permit->send_presence(
        SessionPresence{
            .handle = handle,
            .identity = std::move(snapshot.identity),
            .address = snapshot.address,
            .username_key = std::move(record.username_key),
            .outcome = 0,
            .terminal_flag = none_committed_left,
            .channel_names = std::move(record.channel_names),
            .close_code = record.close_code,
        },
        false);
  }
  if (SessionRemovalHook* hook = removal_hook_.get()) {
    hook->session_removed(handle);
  }
  return true;
}

// Undoes the closing mark so that begin_removal accepts the entry again without force. The totals
// are then settled anew, while the withdrawn row stays withdrawn.
void SessionRegistry::clear_session_marks(const SessionHandle& handle) {
  const auto lock = lock_state();
  if (SessionEntry* entry = state_.find_entry_mut(handle)) {
    entry->closing = false;
    entry->totals_settled = false;
  }
}

bool SessionRegistry::is_session_alive(const SessionHandle& handle) const {
  const auto lock = lock_state();
  const SessionEntry* entry = state_.find_entry(handle);
  // A withdrawn session answers false although its entry may still be there, because
  // withdraw_locked clears the flag first.
  return entry != nullptr && entry->committed() && entry->alive_set();
}

void SessionRegistry::set_departed_channels(const SessionHandle& handle,
                                            std::vector<std::string> names) {
  // A session in no channel leaves none: when the entry holds none either there is
  // nothing to change, which the shared lock tells without taking every reader slot.
  if (names.empty()) {
    const auto lock = read_state();
    const SessionEntry* entry = state_.find_entry(handle);
    if (entry == nullptr || entry->channel_names.empty()) {
      return;
    }
  }
  // The shared lock above ended with its block, since waiting for the exclusive lock while holding
  // it would never finish. The entry is therefore looked up again.
  const auto lock = lock_state();
  if (SessionEntry* entry = state_.find_entry_mut(handle)) {
    entry->channel_names = std::move(names);
  }
}

// ---- SessionCleanupGuard ------------------------------------------------------------------

SessionCleanupGuard::SessionCleanupGuard(std::shared_ptr<SessionRegistry> registry,
                                         SessionHandle handle,
                                         std::shared_ptr<SessionDeparture> departure)
    : registry_(std::move(registry)), handle_(handle), departure_(std::move(departure)) {}

// The source is left disarmed and without a registry, so its destructor does nothing and the
// session is cleaned up once.
SessionCleanupGuard::SessionCleanupGuard(SessionCleanupGuard&& other) noexcept
    : registry_(std::move(other.registry_)), handle_(other.handle_),
      departure_(std::move(other.departure_)),
      armed_(std::exchange(other.armed_, false)) {}

SessionCleanupGuard& SessionCleanupGuard::operator=(SessionCleanupGuard&& other) noexcept {
  if (this != &other) {
    // The session this guard already holds is ended before its handle is overwritten. The
    // self-assignment test keeps a guard from ending its own session here.
    release();
    registry_ = std::move(other.registry_);
    handle_ = other.handle_;
    departure_ = std::move(other.departure_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

SessionCleanupGuard::~SessionCleanupGuard() { release(); }

// Leaves the guard armed, because the entry still has to be removed by a drain or by the
// destructor.
bool SessionCleanupGuard::logical_disconnect(std::unique_lock<std::mutex> lifecycle) {
  if (!armed_) {
    return false;
  }
  return registry_->logical_disconnect(handle_, std::move(lifecycle));
}

CloseRequest SessionCleanupGuard::read_close_request() const {
  return armed_ ? registry_->read_close_request(handle_) : CloseRequest{};
}

void SessionCleanupGuard::record_close_code(std::uint8_t code) {
  if (armed_) {
    registry_->record_close_code(handle_, code);
  }
}

// An unowned lock can mean a disarmed guard or a busy mutex, so the caller must test owns_lock().
std::unique_lock<std::mutex> SessionCleanupGuard::try_lock_lifecycle() const {
  if (!armed_) {
    return {};
  }
  return std::unique_lock(*registry_->lifecycle_mutex(), std::try_to_lock);
}

std::unique_lock<std::mutex> SessionCleanupGuard::lock_lifecycle() const {
  if (!armed_) {
    return {};
  }
  return registry_->lock_lifecycle();
}

std::expected<bool, SessionRegistryError> SessionCleanupGuard::drain_pending_channel_notifications() {
  if (!armed_) {
    return false;
  }
  return drain_pending_channel_notifications(registry_->lock_lifecycle());
}

std::expected<bool, SessionRegistryError>
SessionCleanupGuard::drain_pending_channel_notifications(std::unique_lock<std::mutex> lifecycle) {
  if (!armed_) {
    return false;
  }
  bool channels_failed = false;
  std::move_only_function<void()> deliver_notices;
  std::expected<bool, SessionRegistryError> removed = false;
  {
    if (departure_) {
      // A failed departure does not stop the removal; it is reported as MembershipCleanupFailed
      // once the session is gone.
      auto departure = departure_->take_session_out(handle_);
      if (!departure) {
        channels_failed = true;
      } else {
        channels_failed = departure->incomplete;
        // Must come before remove_session, which moves the names out of the entry into the logout
        // presence.
        registry_->set_departed_channels(handle_, std::move(departure->channel_names));
        deliver_notices = std::move(departure->deliver_notices);
      }
    }
    removed = registry_->remove_session(handle_, true);
    if (lifecycle.owns_lock()) {
      lifecycle.unlock();
    }
  }
  // Delivered after the lifecycle lock is released and whether or not the removal succeeded, since
  // the departure from the channels has been made by then.
  if (deliver_notices) {
    deliver_notices();
  }
  if (removed) {
    // Disarmed before the channel failure is reported, so the destructor does not try to remove a
    // session that is already gone.
    armed_ = false;
    if (channels_failed) {
      return std::unexpected(SessionRegistryError::MembershipCleanupFailed);
    }
    return *removed;
  }
  // Only a full lifecycle sink is worth queueing here. After any other error the guard stays armed
  // and release takes over.
  if (removed.error() != SessionRegistryError::LifecycleBackpressure) {
    return removed;
  }
  if (auto enqueued = registry_->enqueue_cleanup_retry(handle_); !enqueued) {
    registry_->clear_session_marks(handle_);
    return std::unexpected(enqueued.error());
  }
  // The retry queue now owns the clean-up. The caller still receives LifecycleBackpressure, which
  // here means deferred and not lost.
  armed_ = false;
  return removed;
}

void SessionCleanupGuard::release() noexcept {
  if (!registry_) {
    return;
  }
  if (armed_) {
    const auto drained = drain_pending_channel_notifications();
    // An error alone is not enough to go on: the drain also returns one after it has finished or
    // queued the work, and has then disarmed the guard.
    if (!drained && armed_) {
      armed_ = false;
      if (!registry_->enqueue_cleanup_retry(handle_)) {
        const auto lifecycle = registry_->lock_lifecycle();
        // The last resort when the queue refuses too. Force passes a closing mark left by an
        // earlier attempt, and without an event no permit is needed, so a full sink cannot stop
        // it. No logout presence is sent and carry_transfer_totals is not run on this path.
        auto record = registry_->begin_removal(handle_, true, false);
        if (record && *record) {
          DiagnosticLine("KESTRUM_SESSION_CLEANUP_DEGRADED")
              .field("error_id", "cleanup-handoff-unavailable")
              .field("session_id", session_id_byte_list(handle_.id))
              .emit();
          registry_->finish_removal(handle_, std::move(**record));
        }
      }
    }
  }
  // With the pointer gone a second call returns at once, so an explicit release followed by the
  // destructor does the work once.
  registry_.reset();
}

} // namespace kestrum
