// Link collisions: a linked server takes over nicknames that are online here, and the
// local terminals of those users are evicted in one step under the registry's locks;
// their transfer totals are settled afterwards, as ending each of them would.

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "core/diagnostic_line.hpp"
#include "registry/session_registry.hpp"
#include "registry/session_registry_end.hpp"

namespace kestrum {

LinkCollisionGuard::LinkCollisionGuard() = default;
LinkCollisionGuard::LinkCollisionGuard(LinkCollisionGuard&&) noexcept = default;
LinkCollisionGuard& LinkCollisionGuard::operator=(LinkCollisionGuard&&) noexcept = default;
LinkCollisionGuard::~LinkCollisionGuard() = default;

std::expected<LinkCollisionGuard, SessionRegistryError>
SessionRegistry::prepare_link_collisions(std::span<const std::string> nicknames,
                                         const std::filesystem::path& caller_database_path,
                                         CollisionFarewell farewell) {
  if (database_ && database_->path() != caller_database_path) {
    return std::unexpected(SessionRegistryError::TransferPersistenceFailed);
  }
  LinkCollisionGuard guard;
  guard.registry_ = this;
  guard.membership_lock_ = std::unique_lock(membership_mutex_);
  guard.registry_lock_ = std::unique_lock(registry_mutex_);
  // Events not yet published would be lost under the guard's directory copy.
  if (!state_.pending_events.empty() || state_.dispatch_pending) {
    return std::unexpected(SessionRegistryError::CleanupInProgress);
  }

  std::vector<std::string> handled;
  std::vector<PendingEvent> removals;
  for (const std::string& nickname : nicknames) {
    std::string key = nick_key(nickname);
    if (std::find(handled.begin(), handled.end(), key) != handled.end()) {
      continue;
    }
    const UserSlot* user = state_.slot(key);
    if (user == nullptr) {
      return std::unexpected(SessionRegistryError::UsernameUnavailable);
    }
    const auto closing = [](const SessionEntry& entry) { return entry.closing; };
    if (std::any_of(user->terminals.begin(), user->terminals.end(), closing)) {
      return std::unexpected(SessionRegistryError::CleanupInProgress);
    }
    bool account_taken = false;
    for (auto entry_at = user->terminals.begin(); entry_at != user->terminals.end(); ++entry_at) {
      const SessionEntry& entry = *entry_at;
      // Settled as if the terminals ended one after another: the user's last committed
      // one carries the totals on.
      const bool last = std::none_of(std::next(entry_at), user->terminals.end(),
                                     [](const SessionEntry& later) { return later.committed(); });
      RemovalRecord removal = removal_record(entry, *user, key, last, database_);
      // The ended event of each committed terminal, as its end would send it: capacity is
      // reserved now, so that the commit cannot fail.
      if (entry.committed()) {
        auto place = reserve_lifecycle_place();
        if (!place) {
          return std::unexpected(place.error());
        }
        removal.permit = std::move(*place);
      }
      guard.removals_.push_back(std::move(removal));
      guard.ends_user_.push_back(last);
      guard.yielding_.push_back(std::ranges::find(farewell.username_keys, key) !=
                                farewell.username_keys.end());
      CollisionTerminal terminal{.username_key = key, .handle = entry.handle(), .sorted_key = {}, .control = {}};
      if (entry.committed()) {
        terminal.sorted_key = sorted_session_key(key, entry.id);
        terminal.control = entry.record->control;
        removals.push_back(PendingEvent{*terminal.sorted_key, std::nullopt});
        const SessionIdentity& identity = entry.record->identity;
        if (database_ && !account_taken && identity.account) {
          guard.accounts_.push_back(CollisionAccount{
              .account = *identity.account,
              .total_downloads = identity.transfer_counters.total_downloads,
              .total_uploads = identity.transfer_counters.total_uploads,
          });
          account_taken = true;
        }
      }
      guard.terminals_.push_back(std::move(terminal));
    }
    handled.push_back(std::move(key));
  }
  guard.directory_ = state_.published_directory.with_events(removals);
  guard.farewell_ = std::move(farewell);
  return guard;
}

void SessionRegistry::apply_link_collisions(LinkCollisionGuard guard) {
  commit_link_collisions(guard);
  settle_link_collisions(std::move(guard));
}

void SessionRegistry::settle_link_collisions(LinkCollisionGuard guard) {
  if (guard.registry_ != this || !guard.committed_) {
    throw std::logic_error("link collision guard not committed here");
  }
  for (std::size_t i = 0; i < guard.terminals_.size(); ++i) {
    carry_transfer_totals(guard.terminals_[i].handle, guard.removals_[i]);
  }
}

void SessionRegistry::commit_link_collisions(LinkCollisionGuard& guard) {
  if (guard.registry_ != this || guard.committed_ || !guard.registry_lock_.owns_lock()) {
    throw std::logic_error("link collision guard of another registry");
  }
  guard.committed_ = true;
  std::vector<CloseSignalSender> controls;
  for (std::size_t i = 0; i < guard.terminals_.size(); ++i) {
    const CollisionTerminal& terminal = guard.terminals_[i];
    const auto user = state_.users.find(terminal.username_key);
    if (user == state_.users.end()) {
      throw std::logic_error("prepared collision entry");
    }
    std::vector<SessionEntry>& terminals = user->second.terminals;
    const auto found = std::find_if(terminals.begin(), terminals.end(), [&](const SessionEntry& entry) {
      return entry.handle() == terminal.handle;
    });
    if (found == terminals.end()) {
      throw std::logic_error("prepared collision slot");
    }
    if (found->alive) {
      found->alive->store(false, std::memory_order_release);
    }
    bool told = false;
    if (guard.yielding_[i] && found->committed()) {
      const auto& notice = guard.farewell_.notice[found->record->identity.text_encoding != 0 ? 1 : 0];
      if (notice) {
        OutboxMessage message;
        message.kind = OutboxMessage::Kind::FinalNotice;
        message.frames.push_back(*notice);
        told = try_send_within_byte_budget(found->record->outbox, std::move(message)).status ==
               OutboxSendStatus::Sent;
      }
    }
    state_.forget_hotlist(*found);
    terminals.erase(found);
    if (terminals.empty()) {
      state_.users.erase(user);
    }
    state_.sessions.erase(terminal.handle.id);
    if (terminal.sorted_key) {
      state_.remove_sorted_row(*terminal.sorted_key);
    }
    ++state_.revision;
    if (terminal.control && !told) {
      controls.push_back(*terminal.control);
    }
  }
  state_.published_directory = std::move(guard.directory_);
  state_.published_revision = state_.revision;
  change_condition_.notify_all();
  guard.registry_lock_.unlock();
  guard.membership_lock_.unlock();

  for (const CloseSignalSender& control : controls) {
    if (!control.raise()) {
      DiagnosticLine("KESTRUM_SESSION_COLLISION_CANCEL_DEGRADED").emit();
    }
  }
  for (std::size_t i = 0; i < guard.terminals_.size(); ++i) {
    RemovalRecord& removal = guard.removals_[i];
    if (!removal.permit || !removal.snapshot) {
      continue;
    }
    const std::unique_ptr<LifecyclePermit> permit = std::move(removal.permit);
    permit->send_presence(
        SessionPresence{
            .handle = guard.terminals_[i].handle,
            .identity = removal.snapshot->identity,
            .address = removal.snapshot->address,
            .username_key = removal.username_key,
            .outcome = 0,
            .terminal_flag = guard.ends_user_[i],
            .channel_names = {},
            .close_code = removal.close_code,
            .yielded = guard.yielding_[i],
        },
        false);
  }
}

} // namespace kestrum
