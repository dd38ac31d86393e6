#include "vwb/registry/session_leave.hpp"
#include "vwb/link/link_record_codec.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/link/link_message_codec.hpp"
#include "vwb/registry/catalog_upload.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/owner_refresh.hpp"
#include "vwb/registry/status_reports.hpp"
#include "vwb/requests/error_replies.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// A linked server waiting on a relay it sent to this session is told that the session
// is gone, at once.
void send_gone_notice(VwbLinkOutbox& outbox, const BackupKey16& key, std::int32_t link) {
  outbox.send_one(link_route(link), vwb_frame(wire(MessageType::BackupLinkRelayReply),
                                              encode_vwb_link_8047(vwb_link::RelayGone{key})));
}

} // namespace

void release_vwb_session(VwbRegistryTables& state, const VwbRegistryContext& call,
                         const SessionHandle& session) {
  abandon_catalog_upload(state, call, session);
  std::vector<BackupKey16> withdrawn;
  for (const auto& [key, placement] : state.placements) {
    if (placement.placer == session ||
        (placement.holder.kind == VwbHolderKind::Session && placement.holder.session == session)) {
      withdrawn.push_back(key);
    }
  }
  for (const BackupKey16& key : withdrawn) {
    // Only the placer's withdrawal tells a linked holder; a local holder has no link.
    withdraw_placement(state, key);
  }
  evict_stale_placements(state, call.now);
  release_session_tickets(state, session);

  for (auto it = state.relays.begin(); it != state.relays.end();) {
    if (it->second.receiver != session) {
      ++it;
      continue;
    }
    if (call.link_outbox) {
      send_gone_notice(*call.link_outbox, it->first, it->second.link);
    }
    it = state.relays.erase(it);
  }
  state.fragment_reports.erase(session);
}

void leave_session(VwbRegistryTables& state, const VwbRegistryContext& call,
                   const SessionHandle& session, bool count_disconnects) {
  release_vwb_session(state, call, session);
  const auto found = state.table.records.find(session);
  if (found == state.table.records.end()) {
    return;
  }
  const VwbSessionRecord record = std::move(found->second);
  state.table.records.erase(found);
  if (record.catalog_refusals > 0) {
    DiagnosticLine("KESTRUM_VWB_BACKUP_CATALOG_TOO_LARGE_TOTAL")
        .field("user", record.username)
        .field("ip", ip_address_text(record.address))
        .field("refused", record.catalog_refusals)
        .emit();
  }
  if (!record.owner) {
    return;
  }
  if (!call.registry_path) {
    forget_session_bindings(state, session, *record.owner);
    return;
  }
  // The owner's devices and PCs go offline in the database; without it the in-memory
  // indexes still follow the live sessions.
  auto refreshed = commit_owner_refresh(state, call, state.table, std::span(&*record.owner, 1),
                                        std::nullopt, count_disconnects);
  if (!refreshed) {
    forget_session_bindings(state, session, *record.owner);
    log_vwb_sqlite_failure("leave", 0, error_text(refreshed.error()));
  }
}

void forget_session_bindings(VwbRegistryTables& state, const SessionHandle& session,
                             std::int64_t owner_id) {
  VwbSessionTable& table = state.table;
  table.challenges.erase(session);
  std::erase_if(table.device_index, [&](const auto& entry) { return entry.second == session; });
  std::set<BackupKey16> devices;
  bool owner_online = false;
  for (const auto& [handle, record] : table.records) {
    if (handle == session || record.owner != owner_id) {
      continue;
    }
    owner_online = true;
    if (record.device) {
      devices.insert(*record.device);
    }
  }
  std::erase_if(table.holder_presence, [&](const VwbDeviceKey& presence) {
    return presence.first == owner_id && !devices.contains(presence.second);
  });
  if (!owner_online) {
    table.online_owners.erase(owner_id);
  }
}

} // namespace kestrum
