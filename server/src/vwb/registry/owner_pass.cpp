#include "vwb/registry/owner_pass.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "vwb/records/catalogs.hpp"
#include "vwb/records/owner_upkeep.hpp"
#include "vwb/records/record_transaction.hpp"
#include "vwb/records/vwb_connection.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/owner_proof_request.hpp"
#include "vwb/registry/owner_refresh.hpp"
#include "vwb/registry/session_leave.hpp"
#include "vwb/registry/status_reports.hpp"

namespace kestrum {

namespace {

// What the pass committed, for the steps that follow the commit.
struct SweptState {
  VwbSweepCounts counts;
  VwbSessionTable copy;
  std::vector<SessionHandle> unbound;
  std::vector<std::int64_t> cleared;
  VwbOwnerRefresh refresh;
};

vwb_records::OwnerUpkeepInput sweep_presence(const VwbSessionTable& table) {
  vwb_records::OwnerUpkeepInput input;
  input.seen_owner_ids.assign(table.online_owners.begin(), table.online_owners.end());
  for (const auto& [device, session] : table.device_index) {
    input.storage_seen.push_back(device);
  }
  input.pc_seen.assign(table.holder_presence.begin(), table.holder_presence.end());
  // Devices announced by linked servers join once the link side keeps them.
  return input;
}

std::vector<BackupKey16> live_upload_keys(const VwbRegistryTables& state) {
  std::vector<BackupKey16> keys;
  keys.reserve(state.catalog_uploads.size());
  for (const auto& [session, upload] : state.catalog_uploads) {
    keys.push_back(upload.upload_key);
  }
  return keys;
}

std::expected<SweptState, std::string> sweep_in_transaction(VwbRegistryTables& state,
                                                            const VwbRegistryContext& call) {
  SweptState swept;
  swept.copy = state.table;
  auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
  if (!connection) {
    return std::unexpected(error_text(connection.error()));
  }
  auto transaction = RecordTransaction::begin(*connection, call.now);
  if (!transaction) {
    return std::unexpected(error_text(transaction.error()));
  }
  const auto upkeep = vwb_records::run_owner_upkeep(
      *transaction, sweep_presence(swept.copy), call.now - vwb_records::kOwnerStaleSeconds,
      call.now - vwb_records::kSupersededStaleSeconds, vwb_records::kOwnerStaleSeconds);
  if (!upkeep) {
    return std::unexpected(error_text(upkeep.error()));
  }
  swept.counts.upkeep = *upkeep;

  const std::vector<BackupKey16> live = live_upload_keys(state);
  const auto pruned = vwb_records::prune_catalog_uploads(*connection, live);
  if (!pruned) {
    return std::unexpected(error_text(pruned.error()));
  }
  swept.counts.uploads = *pruned;

  const auto clears = vwb_records::run_due_clears(*transaction);
  if (!clears) {
    return std::unexpected(error_text(clears.error()));
  }
  swept.counts.cleared = clears->size();
  std::vector<std::int64_t> refreshed;
  for (const vwb_records::ClearedOwner& pair : *clears) {
    const std::int64_t cleared = pair.cleared_owner_id;
    std::vector<SessionHandle> unbound = rebind_sessions_to_owner(
        swept.copy, std::span(&cleared, 1), pair.survivor_id, std::nullopt);
    swept.unbound.insert(swept.unbound.end(), unbound.begin(), unbound.end());
    swept.cleared.push_back(cleared);
    refreshed.push_back(cleared);
    refreshed.push_back(pair.survivor_id);
  }
  if (!refreshed.empty()) {
    auto refresh = refresh_vwb_owner(*transaction, swept.copy, VwbStateView(swept.copy, state),
                                     call, refreshed, std::nullopt, false);
    if (!refresh) {
      return std::unexpected(error_text(refresh.error()));
    }
    swept.refresh = std::move(*refresh);
  }
  auto changes = transaction->commit();
  if (!changes) {
    return std::unexpected(error_text(changes.error()));
  }
  publish_vwb_records(call, *changes);
  return swept;
}

} // namespace

std::expected<std::optional<VwbSweepCounts>, std::string> sweep_registry(VwbRegistryTables& state,
                                                                         const VwbRegistryContext& call) {
  if (!call.registry_path) {
    return std::nullopt;
  }
  const VwbBindingSnapshot before = session_binding_snapshot(state.table);
  auto swept = sweep_in_transaction(state, call);
  if (!swept) {
    return std::unexpected(std::move(swept.error()));
  }
  state.table = std::move(swept->copy);
  for (const SessionHandle& session : swept->unbound) {
    release_vwb_session(state, call, session);
  }
  std::vector<BackupKey16> dropped;
  for (const auto& [key, placement] : state.placements) {
    if (std::ranges::find(swept->cleared, placement.holder.owner_id) != swept->cleared.end() ||
        std::ranges::find(swept->cleared, placement.placer_owner_id) != swept->cleared.end()) {
      dropped.push_back(key);
    }
  }
  for (const BackupKey16& key : dropped) {
    withdraw_placement(state, key);
  }
  drop_placements_of_devices(state, swept->refresh.deleted_devices);
  deliver_inventory_pushes(state.table, swept->refresh.pushes, std::nullopt);
  send_status_reports_if_changed(state, call, before, std::nullopt);
  flush_link_outbox(state, call);
  return swept->counts;
}

} // namespace kestrum
