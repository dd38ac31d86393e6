#include "vwb/registry/holders/holder_steps.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/frames/message_type.hpp"
#include "vwb/database/backup_database.hpp"
#include "vwb/records/share_holders.hpp"
#include "vwb/registry/directory_failure.hpp"
#include "vwb/registry/holder_candidates.hpp"
#include "vwb/registry/holders/shared_objects.hpp"
#include "vwb/registry/link_announcements.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/owner_proof_request.hpp"
#include "vwb/registry/session_leave.hpp"
#include "vwb/registry/status_reports.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

void log_holder_failure(std::string_view stage, const VwbRegistryError& error) {
  log_vwb_registry_failure(stage, wire(MessageType::BackupRegisterRoots), error);
}

// The record of a session that serves as holder: bound, on a device, with the feature on
// and the database open.
VwbSessionRecord* holder_record(VwbRegistryTables& state, const VwbRegistryContext& call,
                                const SessionHandle& session) {
  if (!call.registry_path || !call.settings.enabled) {
    return nullptr;
  }
  const auto found = state.table.records.find(session);
  if (found == state.table.records.end() || !found->second.owner || !found->second.device) {
    return nullptr;
  }
  return &found->second;
}

// Holdings the session no longer shares start their decay, unless a sibling session of
// the same PC shares them.
void unshare_dropped_roots(VwbRegistryTables& state, const VwbRegistryContext& call,
                           const SessionHandle& session, VwbSessionRecord& record,
                           const std::map<BackupKey32, std::uint64_t>& current) {
  std::vector<BackupKey32> dropped;
  for (const BackupKey32& root : record.holder_roots) {
    if (!current.contains(root)) {
      dropped.push_back(root);
    }
  }
  if (dropped.empty()) {
    return;
  }
  std::vector<SessionHandle> siblings;
  for (const auto& [handle, other] : state.table.records) {
    if (handle != session && other.owner == record.owner && other.device == record.device) {
      siblings.push_back(handle);
    }
  }
  std::set<BackupKey32> shared_by_siblings;
  if (!siblings.empty()) {
    auto answer = call.sources->share_roots(siblings, {});
    if (!answer) {
      log_vwb_directory_failure("holder-siblings", answer.error());
      return;
    }
    for (const ShareRootSize& root : answer->roots) {
      shared_by_siblings.insert(root.root);
    }
  }
  const std::int64_t owner = *record.owner;
  const BackupKey16 pc = *record.device;
  auto written = write_and_publish(call, [&](RecordTransaction& transaction)
                                         -> std::expected<void, VwbRegistryError> {
    for (const BackupKey32& root : dropped) {
      if (shared_by_siblings.contains(root)) {
        continue;
      }
      if (auto started = vwb_records::start_holder_decay(transaction, owner, pc, root);
          !started) {
        return std::unexpected(VwbRegistryError(std::move(started.error())));
      }
    }
    return {};
  });
  if (!written) {
    log_holder_failure("holder-unshare", written.error());
    return;
  }
  std::erase_if(record.holder_roots,
                [&](const BackupKey32& root) { return !current.contains(root); });
}

} // namespace

std::optional<VwbHolderRoot> check_vwb_holder(VwbRegistryTables& state,
                                              const VwbRegistryContext& call,
                                              const SessionHandle& session) {
  VwbSessionRecord* record = holder_record(state, call, session);
  if (record == nullptr) {
    return std::nullopt;
  }
  // A parked registration waits for exactly this proof.
  if (!record->parked.empty()) {
    return VwbHolderRoot{record->parked.front().root, record->parked.front().size};
  }
  if (call.sources == nullptr) {
    log_vwb_directory_failure("holder-check", "no directory");
    return std::nullopt;
  }
  auto answer = call.sources->share_roots(std::span(&session, 1), {});
  if (!answer) {
    log_vwb_directory_failure("holder-check", answer.error());
    return std::nullopt;
  }
  std::map<BackupKey32, std::uint64_t> current;
  for (const ShareRootSize& root : answer->roots) {
    current.emplace(root.root, root.size);
  }
  unshare_dropped_roots(state, call, session, *record, current);

  auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
  if (!connection) {
    log_holder_failure("holder-pick", connection.error());
    return std::nullopt;
  }
  auto held = vwb_records::held_shares(*connection, *record->owner, *record->device);
  if (!held) {
    log_holder_failure("holder-pick", VwbRegistryError(std::move(held.error())));
    return std::nullopt;
  }
  std::vector<BackupKey32> wanted;
  std::vector<BackupKey32> shared;
  for (const vwb_records::HeldShare& share : *held) {
    if (!current.contains(share.share_hash)) {
      continue;
    }
    shared.push_back(share.share_hash);
    if (share.proof_wanted) {
      wanted.push_back(share.share_hash);
    }
  }
  std::vector<BackupKey32>& candidates = wanted.empty() ? shared : wanted;
  if (candidates.empty()) {
    return std::nullopt;
  }
  std::ranges::sort(candidates);
  const auto drawn = draw_uniform_values(call.random, 1);
  if (!drawn) {
    log_holder_failure("holder-pick", VwbRegistryError::random_failed());
    return std::nullopt;
  }
  const auto count = static_cast<double>(candidates.size());
  const auto index = std::min(candidates.size() - 1,
                              static_cast<std::size_t>(std::max(0.0, (*drawn)[0] * count)));
  return VwbHolderRoot{candidates[index], current.at(candidates[index])};
}

std::vector<protocol::Frame> register_vwb_holder_proof(VwbRegistryTables& state,
                                                       const VwbRegistryContext& call,
                                                       const SessionHandle& session,
                                                       const BackupKey32& root,
                                                       HolderProofVerdict verdict) {
  const auto found = state.table.records.find(session);
  if (found == state.table.records.end()) {
    return {};
  }
  VwbSessionRecord& record = found->second;
  std::vector<VwbParkedRegistration> settled;
  std::erase_if(record.parked, [&](const VwbParkedRegistration& parked) {
    if (parked.root != root) {
      return false;
    }
    settled.push_back(parked);
    return true;
  });
  if (verdict == HolderProofVerdict::Mismatch || verdict == HolderProofVerdict::Missing) {
    record.holder_roots.erase(root);
  } else if (verdict == HolderProofVerdict::Proven) {
    record.proved_roots.insert(root);
  }
  std::vector<protocol::Frame> frames;
  // A code 4 answer makes the session leave, as the dispatcher's own do.
  const auto fail_settled = [&] {
    for (const VwbParkedRegistration& parked : settled) {
      frames.push_back(vwb_registration_error(4, parked.object_key));
    }
    if (!settled.empty()) {
      leave_session(state, call, session, false);
    }
    return std::move(frames);
  };
  if (!call.registry_path || !call.settings.enabled) {
    return fail_settled();
  }
  if (record.owner && record.device && verdict != HolderProofVerdict::NothingRemoved) {
    const std::int64_t owner = *record.owner;
    const BackupKey16 pc = *record.device;
    bool registered = false;
    auto written = write_and_publish(call, [&](RecordTransaction& transaction)
                                           -> std::expected<void, VwbRegistryError> {
      if (verdict == HolderProofVerdict::Proven) {
        auto proved = vwb_records::record_holder_proof(transaction, owner, pc, root);
        if (!proved) {
          return std::unexpected(VwbRegistryError(std::move(proved.error())));
        }
        registered = proved->has_value();
        return {};
      }
      auto changed = verdict == HolderProofVerdict::Mismatch
                         ? vwb_records::remove_share_holder(transaction, owner, pc, root)
                         : vwb_records::start_holder_decay(transaction, owner, pc, root);
      if (!changed) {
        return std::unexpected(VwbRegistryError(std::move(changed.error())));
      }
      return {};
    });
    if (!written) {
      log_holder_failure("holder-proof", written.error());
      return fail_settled();
    }
    if (registered) {
      record.holder_roots.insert(root);
    }
  }
  for (const VwbParkedRegistration& parked : settled) {
    if (verdict != HolderProofVerdict::Proven) {
      frames.push_back(vwb_registration_error(10, parked.object_key));
      continue;
    }
    auto frame = register_shared_object(state, call, session, parked.object_key, parked.root,
                                        parked.size);
    if (!frame) {
      log_holder_failure("register", frame.error());
      frames.push_back(vwb_registration_error(4, parked.object_key));
      leave_session(state, call, session, false);
      break; // the later registrations go with the session
    }
    frames.push_back(std::move(*frame));
  }
  return frames;
}

void attach_vwb_holder(VwbRegistryTables& state, const VwbRegistryContext& call,
                       const SessionHandle& session, std::span<const BackupKey32> roots) {
  VwbSessionRecord* record = holder_record(state, call, session);
  if (record == nullptr) {
    return;
  }
  const std::int64_t owner = *record->owner;
  const BackupKey16 pc = *record->device;
  std::vector<BackupKey32> attached;
  auto written = write_and_publish(call, [&](RecordTransaction& transaction)
                                         -> std::expected<void, VwbRegistryError> {
    auto added = attach_share_holders(transaction, owner, pc, roots);
    if (!added) {
      return std::unexpected(std::move(added.error()));
    }
    attached = std::move(*added);
    return {};
  });
  if (!written) {
    log_holder_failure("holder-attach", written.error());
  } else {
    record->holder_roots.insert(attached.begin(), attached.end());
  }
  // Linked servers learn every root the device now shares, stored object or not.
  vwb_announce_device_roots(state, call, owner, pc, roots);
}

} // namespace kestrum
