#include "vwb/registry/device_relay_receive.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/database/vwb_registry_error.hpp"
#include "vwb/link/link_message_codec.hpp"
#include "vwb/link/link_record_codec.hpp"
#include "vwb/link/relay_payloads.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/records/vwb_connection.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/owner_refresh.hpp"
#include "vwb/registry/placement_confirmation.hpp"
#include "vwb/registry/session_delivery.hpp"
#include "vwb/registry/status_reports.hpp"
#include "vwb/registry/storage/server_participant.hpp"
#include "vwb/registry/storage/server_storage_requests.hpp"
#include "vwb/requests/error_replies.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

void log_outlet_refused(std::string_view stage, std::uint16_t type) {
  DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
      .field("stage", stage)
      .field("message_type", type)
      .field("error_id", "outlet-full")
      .emit();
}

// The sessions bound to `owner` on `pc`, newest first.
std::vector<SessionHandle> device_sessions(const VwbSessionTable& table, std::int64_t owner,
                                           const BackupKey16& pc) {
  std::vector<std::pair<std::uint64_t, SessionHandle>> found;
  for (const auto& [handle, record] : table.records) {
    if (record.owner == owner && record.device == pc) {
      found.emplace_back(record.generation, handle);
    }
  }
  std::ranges::sort(found, [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<SessionHandle> sessions;
  sessions.reserve(found.size());
  for (auto& entry : found) {
    sessions.push_back(entry.second);
  }
  return sessions;
}

// The newest session of the device whose user shares the content `hash`.
std::optional<SessionHandle> sharing_session(const VwbSessionTable& table,
                                             const VwbRegistryContext& call, std::int64_t owner,
                                             const BackupKey16& pc, const BackupKey32& hash) {
  if (call.sources == nullptr) {
    return std::nullopt;
  }
  for (const SessionHandle& session : device_sessions(table, owner, pc)) {
    auto answer = call.sources->share_roots(std::span(&session, 1), {});
    if (!answer) {
      continue; // this session cannot be asked; an older one still may share it
    }
    const bool shares = std::ranges::any_of(
        answer->roots, [&](const ShareRootSize& root) { return root.root == hash; });
    if (shares) {
      return session;
    }
  }
  return std::nullopt;
}

void relay_pc(VwbRegistryTables& state, const VwbRegistryContext& call, std::int32_t link,
              const vwb_link::RelayPc& pc) {
  VwbLinkOutbox* outbox = call.link_outbox.get();
  const auto payload = read_vwb_relayed_notice(pc.relay_key, pc.message_type, pc.payload);
  const bool role_fits = pc.role == vwb_link::RelayRole::Fragment ||
                         pc.message_type == wire(MessageType::BackupProvideNotice);
  if (!payload || !role_fits || !call.registry_path) {
    send_vwb_gone_notice(outbox, link, pc.relay_key);
    return;
  }
  auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
  if (!connection) {
    send_vwb_gone_notice(outbox, link, pc.relay_key);
    return;
  }
  auto owner = vwb_records::find_owner(*connection, pc.identity.username_key,
                                       pc.identity.owner_key);
  if (!owner || !*owner) {
    send_vwb_gone_notice(outbox, link, pc.relay_key);
    return;
  }
  const std::optional<SessionHandle> target =
      pc.role == vwb_link::RelayRole::Holder
          ? sharing_session(state.table, call, **owner, pc.pc_id, payload->hash)
          : find_newest_device_session(state.table, **owner, pc.pc_id);
  const auto record = target ? state.table.records.find(*target) : state.table.records.end();
  if (record == state.table.records.end()) {
    send_vwb_gone_notice(outbox, link, pc.relay_key);
    return;
  }
  // A session without an outlet cannot receive it: a relay kept for it would never be
  // answered. The server's own storage has none and needs none: its relays are served
  // here, by "data" and "get".
  const protocol::Frame frame = vwb_frame(pc.message_type, pc.payload);
  const bool delivered =
      record->second.outlet
          ? send_frames_to_session(record->second.outlet, std::span(&frame, 1))
          : state.participant.console && *target == *state.participant.console;
  if (!delivered) {
    log_outlet_refused("link-relay", pc.message_type);
    send_vwb_gone_notice(outbox, link, pc.relay_key);
    return;
  }
  VwbPendingRelay relay{link, *target, false, call.now};
  relay.fragment_hash = payload->hash;
  if (pc.message_type == wire(MessageType::BackupPlacementNotice) && payload->size) {
    relay.relayed = true;
    relay.expected_size = *payload->size;
  }
  state.relays.insert_or_assign(pc.relay_key, relay);
}

// The relay `key` when the sending link made it for this server's own storage.
VwbPendingRelay* storage_relay(VwbRegistryTables& state, std::int32_t link, const BackupKey16& key) {
  const auto relay = state.relays.find(key);
  const std::optional<SessionHandle>& console = state.participant.console;
  if (relay == state.relays.end() || relay->second.link != link || !console ||
      relay->second.receiver != *console) {
    return nullptr;
  }
  return &relay->second;
}

// One chunk of a fragment a linked server places on this server's storage. Chunks must
// continue the write exactly; the completing one is confirmed to the link as the
// holder's 9344 would be.
void relay_data(VwbRegistryTables& state, const VwbRegistryContext& call, std::int32_t link,
                const vwb_link::RelayData& data) {
  VwbLinkOutbox* outbox = call.link_outbox.get();
  const BackupKey16& key = data.relay_key;
  const VwbPendingRelay* relay = storage_relay(state, link, key);
  if (relay == nullptr || !relay->relayed) {
    send_vwb_gone_notice(outbox, link, key);
    return;
  }
  const std::uint64_t expected = relay->expected_size;
  const BackupKey32 root = relay->fragment_hash;
  const auto write = state.participant.writes.find(key);
  const std::uint64_t received = write == state.participant.writes.end() ? 0 : write->second.written();
  if (data.offset != received || data.data.size() > expected - received) {
    abort_relay_write(state, key);
    state.relays.erase(key);
    send_vwb_gone_notice(outbox, link, key);
    return;
  }
  auto step = relay_write(state, call.settings, key, data.offset == 0, data.data, expected, root);
  if (!step) {
    note_storage_failure(state, "relay-write", step.error());
    state.relays.erase(key);
    send_vwb_gone_notice(outbox, link, key);
    return;
  }
  const auto* complete = std::get_if<VwbRelayComplete>(&*step);
  if (complete == nullptr) {
    return;
  }
  note_storage_success(state);
  state.relays.erase(key);
  if (outbox != nullptr) {
    const std::string key_hex = hex_encode(key_bytes(key));
    const vwb_link::RelayReply placed{key, wire(MessageType::BackupPlaced),
                                      key_hex + " " + hex_encode(key_bytes(complete->root))};
    outbox->send_one(link_route(link), vwb_frame(wire(MessageType::BackupLinkRelayReply),
                                                 encode_vwb_link_8047(placed)));
  }
}

// A byte range of a fragment kept here, for a linked server's restore: 9365 answers of the
// link's payload less their own "<key> 9365 " head. Only the content the relayed provide
// notice named is read.
void relay_get(VwbRegistryTables& state, const VwbRegistryContext& call, std::int32_t link,
               const vwb_link::RelayGet& get) {
  VwbLinkOutbox* outbox = call.link_outbox.get();
  const BackupKey16& key = get.relay_key;
  const VwbPendingRelay* relay = storage_relay(state, link, key);
  if (relay == nullptr || relay->fragment_hash != get.hash) {
    send_vwb_gone_notice(outbox, link, key);
    return;
  }
  const std::string prefix = hex_encode(key_bytes(key)) + " 9365 ";
  const std::uint64_t limit = outbox == nullptr ? 0 : outbox->payload_budget();
  const std::uint64_t budget = limit > prefix.size() ? limit - prefix.size() : 0;
  auto payloads = relay_read(call.settings, get.hash, get.start, get.end, key, budget, prefix);
  if (!payloads) {
    note_storage_failure(state, "relay-read", payloads.error());
    reconcile_server_participant(state, call);
    state.relays.erase(key);
    send_vwb_gone_notice(outbox, link, key);
    return;
  }
  note_storage_success(state);
  if (outbox == nullptr) {
    return;
  }
  for (std::string& payload : *payloads) {
    outbox->send_one(link_route(link),
                     vwb_frame(wire(MessageType::BackupLinkRelayReply), std::move(payload)));
  }
}

// Data of a provide held behind the link, for the session that asked for it. The ticket
// stays: the requester may read again.
void relay_storage_data(const VwbRegistryTables& state, std::int32_t link,
                        const vwb_link::RelayReply& reply) {
  const auto ticket = state.tickets.find(reply.relay_key);
  if (ticket == state.tickets.end() || !ticket->second.behind_link || ticket->second.link != link ||
      !vwb_storage_data_names(reply.relay_key, reply.payload)) {
    return;
  }
  const auto requester = state.table.records.find(ticket->second.requester);
  const protocol::Frame frame = vwb_frame(wire(MessageType::BackupStorageData), reply.payload);
  if (requester == state.table.records.end() || !send_frame_to_entry(frame, requester->second)) {
    log_outlet_refused("server-storage", wire(MessageType::BackupStorageData));
  }
}

void relay_placed(VwbRegistryTables& state, const VwbRegistryContext& call, std::int32_t link,
                  const vwb_link::RelayReply& reply) {
  const auto placed = read_vwb_relayed_placed(reply.payload);
  if (!placed) {
    DiagnosticLine("KESTRUM_VWB_BACKUP_LINK_DISCARDED")
        .field("message_type", wire(MessageType::BackupLinkRelayReply))
        .field("error_id", "malformed")
        .emit();
    return;
  }
  const auto placement = state.placements.find(placed->key);
  if (placed->key != reply.relay_key || placement == state.placements.end() ||
      placement->second.holder.kind != VwbHolderKind::LinkedDevice || placement->second.holder.link != link) {
    return;
  }
  auto applied = apply_placed_notice(state, call, placed->key, placed->root, std::nullopt);
  if (!applied) {
    log_vwb_sqlite_failure("link-placed", wire(MessageType::BackupPlaced),
                           error_text(applied.error()));
  }
}

} // namespace

void send_vwb_gone_notice(VwbLinkOutbox* outbox, std::int32_t link, const BackupKey16& key) {
  if (outbox == nullptr) {
    return;
  }
  outbox->send_one(link_route(link), vwb_frame(wire(MessageType::BackupLinkRelayReply),
                                               encode_vwb_link_8047(vwb_link::RelayGone{key})));
}

void handle_vwb_relay_request(VwbRegistryTables& state, const VwbRegistryContext& call,
                              std::int32_t link, const vwb_link::RelayRequest& request) {
  if (const auto* pc = std::get_if<vwb_link::RelayPc>(&request)) {
    relay_pc(state, call, link, *pc);
    return;
  }
  if (const auto* drop = std::get_if<vwb_link::RelayDrop>(&request)) {
    const auto found = state.relays.find(drop->relay_key);
    if (found != state.relays.end() && found->second.link == link) {
      state.relays.erase(found);
    }
    return;
  }
  if (const auto* data = std::get_if<vwb_link::RelayData>(&request)) {
    relay_data(state, call, link, *data);
    return;
  }
  relay_get(state, call, link, std::get<vwb_link::RelayGet>(request));
}

void handle_vwb_relay_answer(VwbRegistryTables& state, const VwbRegistryContext& call,
                             std::int32_t link, const vwb_link::RelayAnswer& answer) {
  if (const auto* gone = std::get_if<vwb_link::RelayGone>(&answer)) {
    const auto found = state.placements.find(gone->relay_key);
    if (found != state.placements.end() && found->second.holder.kind == VwbHolderKind::LinkedDevice &&
        found->second.holder.link == link) {
      state.placements.erase(found);
    }
    const auto ticket = state.tickets.find(gone->relay_key);
    if (ticket != state.tickets.end() && ticket->second.behind_link && ticket->second.link == link) {
      state.tickets.erase(ticket);
    }
    return;
  }
  const auto& reply = std::get<vwb_link::RelayReply>(answer);
  if (reply.message_type == wire(MessageType::BackupPlaced)) {
    relay_placed(state, call, link, reply);
    return;
  }
  relay_storage_data(state, link, reply);
}

} // namespace kestrum
