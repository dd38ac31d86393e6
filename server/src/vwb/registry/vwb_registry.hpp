#pragma once

// VwbRegistry: the in-memory side of the backup-storage exchange, held by the backup
// service: the state of every session that takes part (registry_state.hpp), the wake-up
// signal of the proof clock, the server-storage error ids waiting for the operation log,
// and the status cell of the server's own storage participant.
//
// Client requests (9330 to 9377) go through `handle_client_request`, which takes the
// registry lock for the whole request, database work included, so requests of all
// sessions run one at a time. Each request runs on its own short-lived connection to
// the registry database; a handler that fails is answered with code 4 and its session
// leaves the exchange. The end of a session runs `note_session_state` (the leave step);
// the proof clock runs `run_proof_round`; the holder steps (`check_holder`,
// `register_holder_proof`, `attach_holder`) are holders/holder_steps.hpp's.
//
// Thread-safe. The registry lock is a plain mutex, released by a throwing handler; the
// pending events, the status cell and the wake signal have their own short locks.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/wake_bell.hpp"
#include "async/wake_slot.hpp"
#include "core/network_address.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_handle.hpp"
#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/link/link_announcement.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/vwb_connection.hpp"
#include "vwb/registry/holders/holder_proof_verdict.hpp"
#include "vwb/registry/registry_figures.hpp"
#include "vwb/registry/registry_state.hpp"
#include "vwb/registry/server_storage_directory.hpp"
#include "vwb/requests/error_replies.hpp"

namespace kestrum {

// A wake-one signal that keeps one wake-up while nobody waits: `notify` sets it and rings
// the waiter's bell, `take` consumes it.
class VwbWakeSignal {
public:
  void notify() {
    pending_.store(true, std::memory_order_release);
    slot_.ring();
  }
  [[nodiscard]] bool take() noexcept { return pending_.exchange(false, std::memory_order_acq_rel); }
  // The bell of the one waiter (none: nobody is rung).
  void attach(std::shared_ptr<WakeBell> bell) noexcept { slot_.set(std::move(bell)); }

private:
  std::atomic<bool> pending_{false};
  WakeSlot slot_;
};

// The root a holder session shall prove next, and its size.
struct VwbHolderCheck {
  BackupKey32 root{};
  std::uint64_t size = 0;
};

struct VwbUsageTotals {
  std::uint64_t provided_bytes = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t owners = 0;
};

class VwbRegistry {
public:
  [[nodiscard]] VwbWakeSignal& wake_signal() noexcept { return wake_; }

  // Queues a server-storage error id for the operation log.
  void queue_server_storage_event(std::string error_id);
  // Takes every queued id, leaving none.
  [[nodiscard]] std::vector<std::string> take_server_storage_events();

  void publish_status_cell(ServerStorageStatusCell cell);
  [[nodiscard]] ServerStorageStatusCell status_cell() const;

  [[nodiscard]] std::optional<VwbHolderCheck> check_holder(const VwbRegistryContext& context,
                                                           const SessionHandle& session);
  [[nodiscard]] std::vector<protocol::Frame>
  register_holder_proof(const VwbRegistryContext& context, const SessionHandle& session,
                        const BackupKey32& root, HolderProofVerdict verdict);
  void attach_holder(const VwbRegistryContext& context, const SessionHandle& session,
                     const std::vector<BackupKey32>& roots);
  // The end of a session: it leaves the exchange; `flag` set means a pending proof of
  // the session is not counted as an unanswered disconnect.
  void note_session_state(const VwbRegistryContext& context, const SessionHandle& terminal,
                          bool flag);
  // Answers one client backup request of `session`.
  [[nodiscard]] VwbRequestOutcome handle_client_request(const VwbRegistryContext& context,
                                                        const VwbSessionIdentity& session,
                                                        const protocol::Frame& request);
  // The exchange's totals for a session bound to an owner; none for any other session.
  [[nodiscard]] std::expected<std::optional<VwbUsageTotals>, VwbRegistryError>
  usage_totals(VwbConnection& connection, const SessionHandle& session);
  [[nodiscard]] bool handle_link_message(const VwbRegistryContext& context, std::int32_t link,
                                         const protocol::Frame& frame);
  [[nodiscard]] std::vector<VwbLinkAnnouncement> announce_to_link(const VwbRegistryContext& context);
  void handle_link_lost(const VwbRegistryContext& context, const std::set<std::int32_t>& connected);
  // The backup_owners ids of the owners connected now; lookups that fail are logged
  // ("stage=link-online") and skipped.
  [[nodiscard]] std::set<std::int64_t> connected_owner_ids(VwbConnection& connection);
  // The next time (Unix seconds) the proof round has work; none when nothing is due.
  [[nodiscard]] std::optional<std::int64_t> run_proof_round(const VwbRegistryContext& context);
  // Nothing when no work was done; a failure is its text.
  [[nodiscard]] std::expected<std::optional<VwbSweepCounts>, std::string>
  run_owner_pass(const VwbRegistryContext& context);
  // The status reports of every bound session again, when `terminal` is bound to an owner.
  void resend_status(const VwbRegistryContext& context, const SessionHandle& terminal);
  [[nodiscard]] std::expected<void, std::string>
  reconcile_server_storage(const VwbRegistryContext& context);

  // The server's own storage participant (storage/server_participant.hpp). The console
  // session is installed once at service start; a second one is refused with
  // "KESTRUM_VWB_BACKUP_DEGRADED stage=console error_id=installed-twice".
  void install_console_session(const SessionHandle& console);
  // Sets up the storage area that `context`'s settings describe, at once; off: nothing.
  [[nodiscard]] std::expected<void, VwbStorageRefusal>
  run_server_storage(const VwbRegistryContext& context);

private:
  // With the registry lock held: the participant's figures into the status cell and its
  // notices into the pending events.
  void publish_status();

  VwbWakeSignal wake_;
  std::mutex registry_lock_; // every member of state_, held for a whole operation
  VwbRegistryTables state_;
  mutable std::mutex lock_; // the pending events
  std::vector<std::string> pending_server_storage_events_;
  mutable std::mutex status_lock_;
  ServerStorageStatusCell status_cell_;
};

} // namespace kestrum
