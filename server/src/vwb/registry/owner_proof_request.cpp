#include "vwb/registry/owner_proof_request.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/object_fragments.hpp"
#include "vwb/records/owner_records.hpp"
#include "vwb/records/share_holders.hpp"
#include "vwb/registry/directory_failure.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/owner_documents.hpp"
#include "vwb/registry/owner_refresh.hpp"
#include "vwb/registry/session_delivery.hpp"
#include "vwb/registry/session_leave.hpp"
#include "vwb/registry/status_reports.hpp"
#include "vwb/requests/error_replies.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

protocol::Frame cancelled_frame(std::int64_t requested_at) {
  return vwb_frame(wire(MessageType::BackupClearCancelled), std::to_string(requested_at));
}

// The content hashes of the files the session shares; none when the directory fails.
std::vector<BackupKey32> shared_hashes(const VwbRegistryContext& call,
                                       const SessionHandle& session) {
  std::vector<BackupKey32> hashes;
  if (call.sources == nullptr) {
    return hashes;
  }
  const auto answer = call.sources->share_roots(std::span(&session, 1), {});
  if (!answer) {
    log_vwb_directory_failure("holder-adopt", answer.error());
    return hashes;
  }
  for (const ShareRootSize& root : answer->roots) {
    hashes.push_back(root.root);
  }
  return hashes;
}

struct CancelledClear {
  std::vector<SessionHandle> sessions;
  std::int64_t requested_at = 0;
};

// What the proof's transaction leaves for the installation of its copy.
struct ProvenOwner {
  VwbRequestOutcome outcome; // 9331, then 9375 with its handover
  VwbOwnerRefresh refresh;
  std::vector<SessionHandle> unbound;
  std::vector<CancelledClear> cancelled_others;
  std::optional<std::int64_t> own_cancelled;
  std::vector<BackupKey32> attached;
};

std::expected<ProvenOwner, VwbRegistryError>
bind_proven_owner(const VwbRequestContext& request, VwbConnection& connection,
                  VwbSessionTable& copy, const OwnerProof& proof, OwnerProofMode mode,
                  const BackupKey16& pc_id, std::span<const BackupKey32> hashes) {
  auto transaction = RecordTransaction::begin(connection, request.call.now);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  VwbSessionRecord& record = copy.records.at(request.session);
  auto owner_id = vwb_records::touch_owner(*transaction, record.user_key, proof.owner_key,
                                           proof.credential);
  if (!owner_id) {
    return std::unexpected(std::move(owner_id.error()));
  }
  ProvenOwner proven;
  auto own_cancelled = vwb_records::cancel_owner_clear(*transaction, *owner_id);
  if (!own_cancelled) {
    return std::unexpected(std::move(own_cancelled.error()));
  }
  proven.own_cancelled = *own_cancelled;
  std::vector<std::int64_t> superseded;
  if (mode == OwnerProofMode::Clear) {
    auto others = vwb_records::request_owner_clears(*transaction, record.user_key, *owner_id,
                                                    pc_id, kOwnerClearDelay);
    if (!others) {
      return std::unexpected(std::move(others.error()));
    }
    superseded = std::move(*others);
  }
  record.owner = *owner_id;
  proven.unbound = rebind_sessions_to_owner(copy, superseded, *owner_id, pc_id);
  for (const std::int64_t other : superseded) {
    std::vector<SessionHandle> still_bound;
    for (const auto& [handle, session] : copy.records) {
      if (session.owner == other) {
        still_bound.push_back(handle);
      }
    }
    if (still_bound.empty()) {
      continue;
    }
    // An owner some session still acts for is not cleared under it.
    auto cancelled = vwb_records::cancel_owner_clear(*transaction, other);
    if (!cancelled) {
      return std::unexpected(std::move(cancelled.error()));
    }
    if (*cancelled) {
      proven.cancelled_others.push_back({std::move(still_bound), **cancelled});
    }
  }
  std::vector<std::int64_t> refreshed{*owner_id};
  refreshed.insert(refreshed.end(), superseded.begin(), superseded.end());
  auto refresh = refresh_vwb_owner(*transaction, copy,
                                   VwbStateView(copy, request.state), request.call,
                                   refreshed, request.session, true);
  if (!refresh) {
    return std::unexpected(std::move(refresh.error()));
  }
  proven.refresh = std::move(*refresh);
  auto attached = attach_share_holders(*transaction, *owner_id, pc_id, hashes);
  if (!attached) {
    return std::unexpected(std::move(attached.error()));
  }
  proven.attached = std::move(*attached);
  auto status = build_vwb_status_frame(VwbStateView(copy, request.state), request.call,
                                       connection, request.session, *owner_id, pc_id);
  if (!status) {
    return std::unexpected(std::move(status.error()));
  }
  proven.outcome.replies.push_back(std::move(*status));
  if (auto shared = key_share_reply(request, connection, *owner_id, proven.outcome); !shared) {
    return std::unexpected(std::move(shared.error()));
  }
  if (auto committed = commit_and_publish(request.call, *transaction); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return proven;
}

VwbHandlerResult handle_proof(VwbRequestContext& request, std::string_view payload,
                              OwnerProofMode mode) {
  VwbSessionRecord& live = request.state.table.records.at(request.session);
  if (!live.device) {
    return vwb_error_reply(request.message_type, 2);
  }
  const std::optional<BackupKey32> challenge = std::exchange(live.challenge, std::nullopt);
  if (!challenge) {
    return vwb_error_reply(request.message_type, 17);
  }
  const std::optional<OwnerProof> proof = parse_owner_proof(payload);
  if (!proof) {
    return vwb_error_reply(request.message_type, 1);
  }
  auto connection = open_vwb_connection(VwbBackupDatabase(*request.call.registry_path));
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto ledger_key = vwb_records::ledger_key(*connection);
  if (!ledger_key) {
    return std::unexpected(std::move(ledger_key.error()));
  }
  if (!verify_owner_signature(
          proof->owner_key, owner_proof_message(mode, *ledger_key, *challenge, proof->credential),
          proof->signature)) {
    return vwb_error_reply(request.message_type, 17);
  }
  const BackupKey16 pc_id = *live.device;
  const std::vector<BackupKey32> hashes = shared_hashes(request.call, request.session);
  VwbSessionTable copy = request.state.table;
  auto proven = bind_proven_owner(request, *connection, copy, *proof, mode, pc_id, hashes);
  if (!proven) {
    return std::unexpected(std::move(proven.error()));
  }
  request.state.table = std::move(copy);
  for (const CancelledClear& cancelled : proven->cancelled_others) {
    const protocol::Frame frame = cancelled_frame(cancelled.requested_at);
    for (const SessionHandle& session : cancelled.sessions) {
      const auto record = request.state.table.records.find(session);
      if (record != request.state.table.records.end() &&
          !send_frame_to_entry(frame, record->second)) {
        DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
            .field("stage", "clear-cancelled")
            .field("message_type", wire(MessageType::BackupClearCancelled))
            .field("error_id", "outlet-full")
            .emit();
      }
    }
  }
  for (const SessionHandle& session : proven->unbound) {
    release_vwb_session(request.state, request.call, session);
  }
  request.state.table.records.at(request.session)
      .holder_roots.insert(proven->attached.begin(), proven->attached.end());
  drop_placements_of_devices(request.state, proven->refresh.deleted_devices);
  deliver_inventory_pushes(request.state.table, proven->refresh.pushes, request.session);

  VwbRequestOutcome outcome = std::move(proven->outcome);
  for (auto& [handle, frames] : proven->refresh.pushes) {
    if (handle == request.session) {
      std::ranges::move(frames, std::back_inserter(outcome.replies));
    }
  }
  if (proven->own_cancelled) {
    outcome.replies.push_back(cancelled_frame(*proven->own_cancelled));
  }
  return outcome;
}

} // namespace

std::expected<std::vector<BackupKey32>, VwbRegistryError>
attach_share_holders(RecordTransaction& transaction, std::int64_t owner_id,
                     const BackupKey16& pc_id, std::span<const BackupKey32> roots) {
  std::vector<BackupKey32> attached;
  for (const BackupKey32& root : roots) {
    auto shared = vwb_records::share_exists(transaction.connection(), root);
    if (!shared) {
      return std::unexpected(std::move(shared.error()));
    }
    if (!*shared) {
      continue;
    }
    if (auto added = vwb_records::add_share_holder(transaction, owner_id, pc_id, root); !added) {
      return std::unexpected(std::move(added.error()));
    }
    attached.push_back(root);
  }
  return attached;
}

std::vector<SessionHandle> rebind_sessions_to_owner(VwbSessionTable& table,
                                                    std::span<const std::int64_t> cleared,
                                                    std::int64_t successor,
                                                    const std::optional<BackupKey16>& except_pc) {
  const auto is_cleared = [&](std::int64_t owner) {
    return std::ranges::find(cleared, owner) != cleared.end();
  };
  std::vector<SessionHandle> unbound;
  for (auto& [handle, record] : table.records) {
    if (!record.owner || !is_cleared(*record.owner) ||
        (except_pc && record.device == *except_pc)) {
      continue;
    }
    record.owner.reset();
    record.challenge.reset();
    unbound.push_back(handle);
  }
  std::ranges::sort(unbound);
  std::map<VwbDeviceKey, SessionHandle> index;
  for (const auto& [device, session] : table.device_index) {
    index[{is_cleared(device.first) ? successor : device.first, device.second}] = session;
  }
  table.device_index = std::move(index);
  std::set<VwbDeviceKey> presence;
  for (const VwbDeviceKey& device : table.holder_presence) {
    presence.insert({is_cleared(device.first) ? successor : device.first, device.second});
  }
  table.holder_presence = std::move(presence);
  return unbound;
}

VwbHandlerResult handle_owner_proof(VwbRequestContext& request, std::string_view payload) {
  return handle_proof(request, payload, OwnerProofMode::Proof);
}

VwbHandlerResult handle_owner_clear(VwbRequestContext& request, std::string_view payload) {
  return handle_proof(request, payload, OwnerProofMode::Clear);
}

} // namespace kestrum
