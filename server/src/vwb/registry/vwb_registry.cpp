/*
 * Runs the exchange's free functions on the shared tables, holding the registry lock for the whole
 * of each call. Calls that run the server's own storage participant also pass through
 * `publish_status`, which copies its figures and notices to members with short locks of their own.
 * Reading the status cell or taking queued events therefore does not wait for a proof round or a
 * sweep. Locks nest in one direction: the registry lock first, then a short one, and no code here
 * takes the registry lock while holding a short one.
 */
#include "vwb/registry/vwb_registry.hpp"

#include <mutex>
#include <utility>

#include "vwb/registry/holders/holder_steps.hpp"
#include "vwb/registry/link_announcements.hpp"
#include "vwb/registry/link_messages.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/owner_pass.hpp"
#include "vwb/registry/proofs/proof_round.hpp"
#include "vwb/registry/status_reports.hpp"
#include "vwb/registry/storage/server_participant.hpp"

namespace kestrum {

// Takes only the event lock, so `publish_status` can call it while the registry lock is held.
void VwbRegistry::queue_server_storage_event(std::string error_id) {
  const std::lock_guard lock(lock_);
  pending_server_storage_events_.push_back(std::move(error_id));
}

std::vector<std::string> VwbRegistry::take_server_storage_events() {
  const std::lock_guard lock(lock_);
  // The swap happens under the lock, so an id queued at the same moment lands either in this batch
  // or in the next, not in both.
  return std::exchange(pending_server_storage_events_, {});
}

void VwbRegistry::publish_status_cell(ServerStorageStatusCell cell) {
  const std::lock_guard lock(status_lock_);
  status_cell_ = std::move(cell);
}

// Returns a copy, since a reference would be read after the lock is gone and could meet a
// concurrent publish.
ServerStorageStatusCell VwbRegistry::status_cell() const {
  const std::lock_guard lock(status_lock_);
  return status_cell_;
}

std::optional<VwbHolderCheck> VwbRegistry::check_holder(const VwbRegistryContext& context,
                                                        const SessionHandle& session) {
  const std::lock_guard lock(registry_lock_);
  const std::optional<VwbHolderRoot> picked = check_vwb_holder(state_, context, session);
  if (!picked) {
    return std::nullopt;
  }
  return VwbHolderCheck{picked->root, picked->size};
}

std::vector<protocol::Frame> VwbRegistry::register_holder_proof(const VwbRegistryContext& context,
                                                                const SessionHandle& session,
                                                                const BackupKey32& root,
                                                                HolderProofVerdict verdict) {
  std::vector<protocol::Frame> frames;
  {
    const std::lock_guard lock(registry_lock_);
    // Settling a parked registration may end with the session leaving the exchange.
    const VwbBindingSnapshot before = session_binding_snapshot(state_.table);
    // The binding snapshot has to come before this call; taken afterwards it would already hold
    // the change, and the comparison below would find no difference.
    frames = register_vwb_holder_proof(state_, context, session, root, verdict);
    send_status_reports_if_changed(state_, context, before, std::nullopt);
    flush_link_outbox(state_, context);
  }
  // Rung after the block has released the registry lock, so a woken waiter does not run straight
  // into a lock still held here.
  wake_.notify();
  return frames;
}

void VwbRegistry::attach_holder(const VwbRegistryContext& context, const SessionHandle& session,
                                const std::vector<BackupKey32>& roots) {
  const std::lock_guard lock(registry_lock_);
  attach_vwb_holder(state_, context, session, roots);
}

bool VwbRegistry::handle_link_message(const VwbRegistryContext& context, std::int32_t link,
                                      const protocol::Frame& frame) {
  const std::lock_guard lock(registry_lock_);
  // With no registry path or the feature off, the message is dropped before it touches the tables,
  // and nothing is published.
  if (!context.registry_path || !context.settings.enabled) {
    return false;
  }
  const bool changed = handle_vwb_link_message(state_, context, link, frame);
  publish_status();
  return changed;
}

std::vector<VwbLinkAnnouncement> VwbRegistry::announce_to_link(const VwbRegistryContext& context) {
  const std::lock_guard lock(registry_lock_);
  return vwb_announce_to_link(state_, context);
}

void VwbRegistry::handle_link_lost(const VwbRegistryContext& context,
                                   const std::set<std::int32_t>& connected) {
  const std::lock_guard lock(registry_lock_);
  handle_vwb_link_lost(state_, context, connected);
}

std::set<std::int64_t> VwbRegistry::connected_owner_ids(VwbConnection& connection) {
  const std::lock_guard lock(registry_lock_);
  return vwb_connected_owner_ids(state_, connection);
}

std::optional<std::int64_t> VwbRegistry::run_proof_round(const VwbRegistryContext& context) {
  const std::lock_guard lock(registry_lock_);
  // The participant runs first, so the round works on tables that already include its changes, and
  // one publish afterwards covers both steps.
  run_server_participant(state_, context);
  std::optional<std::int64_t> due = run_vwb_proof_round(state_, context);
  publish_status();
  return due;
}

std::expected<std::optional<VwbSweepCounts>, std::string>
VwbRegistry::run_owner_pass(const VwbRegistryContext& context) {
  const std::lock_guard lock(registry_lock_);
  run_server_participant(state_, context);
  reconcile_server_participant(state_, context);
  // The second run lets the participant act in the same pass on what the reconciliation has just
  // changed.
  run_server_participant(state_, context);
  // Published before the sweep, so the figures and notices go out even if the sweep returns an
  // error.
  publish_status();
  return sweep_registry(state_, context);
}

void VwbRegistry::resend_status(const VwbRegistryContext& context, const SessionHandle& terminal) {
  const std::lock_guard lock(registry_lock_);
  const auto record = state_.table.records.find(terminal);
  // A session that is unknown or bound to no owner gets no reports, but the link outbox is still
  // flushed below.
  if (record != state_.table.records.end() && record->second.owner) {
    send_status_reports(state_, context, std::nullopt);
    // Its device is announced to the links again (its address may have changed).
    if (record->second.device) {
      const auto announced =
          state_.links.announced.find({*record->second.owner, *record->second.device});
      // Looked up with `find`, so a device that has no announcement entry does not gain an empty
      // one here.
      if (announced != state_.links.announced.end()) {
        announced->second.attention = true;
      }
    }
  }
  flush_link_outbox(state_, context);
}

std::expected<void, std::string>
VwbRegistry::reconcile_server_storage(const VwbRegistryContext& context) {
  const std::lock_guard lock(registry_lock_);
  reconcile_server_participant(state_, context);
  publish_status();
  return {};
}

void VwbRegistry::install_console_session(const SessionHandle& console) {
  const std::lock_guard lock(registry_lock_);
  install_console(state_, console);
}

std::expected<void, VwbStorageRefusal>
VwbRegistry::run_server_storage(const VwbRegistryContext& context) {
  const std::lock_guard lock(registry_lock_);
  // The `kestrum::` prefix is needed: inside the class the plain name finds this one-parameter
  // member and hides the free function.
  auto outcome = kestrum::run_server_storage(state_, context);
  publish_status();
  return outcome;
}

void VwbRegistry::publish_status() {
  publish_status_cell(participant_status_cell(state_));
  // The exchange empties the notice list before the loop, so each notice is queued once: with two
  // waiting, this call queues two and the next call none.
  for (std::string& notice : std::exchange(state_.participant.notices, {})) {
    queue_server_storage_event(std::move(notice));
  }
}

} // namespace kestrum
