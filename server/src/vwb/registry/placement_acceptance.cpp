/*
 * Turns an open offer into an accepted one. handle_accept parses the request, checks it against
 * the pending placement and the backup database, stores the fragment's index and root in that
 * placement and sends the holder its notice. State 0 marks an open offer and state 1 an accepted
 * one; the confirmation code takes only state 1 and compares the holder's root with the one stored
 * here. The checks that can refuse or fail run before the placement is changed, so a refused
 * request leaves it as it was or withdraws it.
 */
#include "vwb/registry/placement_acceptance.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "protocol/frames/message_type.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/object_fragments.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/registry/device_relay_send.hpp"
#include "vwb/registry/holder_candidates.hpp"
#include "vwb/registry/placement_request.hpp"
#include "vwb/registry/session_delivery.hpp"
#include "vwb/registry/status_reports.hpp"
#include "vwb/requests/request_fields.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

struct AcceptFields {
  BackupKey16 key{};
  std::uint8_t index = 0;
  BackupKey32 root{};
};

// Needs exactly three fields and yields nothing when one is malformed, so the caller can answer
// with a single code. The index is compared as a wide count before it is narrowed: 300 cast to
// eight bits would otherwise arrive as 44.
std::optional<AcceptFields> parse_accept(std::string_view payload) {
  const auto fields = split_request_fields(payload);
  if (!fields || fields->size() != 3) {
    return std::nullopt;
  }
  const auto key = parse_key_hex<16>((*fields)[0]);
  const auto index = parse_request_count((*fields)[1]);
  const auto root = parse_key_hex<32>((*fields)[2]);
  if (!key || !index || *index > 254 || !root) {
    return std::nullopt;
  }
  return AcceptFields{*key, static_cast<std::uint8_t>(*index), *root};
}

// A local holder is still there when its session serves the same device; a linked one
// while its link still announces the device as serving.
std::expected<bool, VwbRegistryError> holder_present(const VwbRegistryTables& state,
                                                     VwbConnection& connection,
                                                     const VwbPlacementHolder& holder) {
  // A linked holder has no session here, so it is matched on link, PC and owner together; the same
  // PC announced over another link does not count.
  if (holder.kind != VwbHolderKind::Session) {
    auto participants = collect_linked_participants(state.links, connection);
    if (!participants) {
      return std::unexpected(std::move(participants.error()));
    }
    return std::ranges::any_of(*participants, [&](const VwbLinkedParticipant& participant) {
      return participant.link == holder.link && participant.pc_id == holder.pc_id &&
             participant.owner_id == holder.owner_id;
    });
  }
  const VwbSessionTable& table = state.table;
  const auto record = table.records.find(holder.session);
  if (record == table.records.end() || !record->second.device) {
    return false;
  }
  // Having a record is not enough: if another session now serves the device, device_index names
  // that one and this holder counts as gone.
  const auto served = table.device_index.find({holder.owner_id, *record->second.device});
  return served != table.device_index.end() && served->second == holder.session;
}

// An unknown placer address still fills its places: with reach 1 the tail after the root reads "1
// 0 0 -", so the number of fields stays the same. The two halves of the shared value are sent as
// one hex word, and only when shared_state is 1.
std::string notice_payload(const AcceptFields& fields, const VwbPendingPlacement& placement,
                           const std::optional<UserAddress>& placer) {
  std::string payload = hex_encode(key_bytes(fields.key));
  payload += " " + std::to_string(kPlacementLifetime) + " " +
             std::to_string(placement.fragment_size) + " " + hex_encode(key_bytes(fields.root)) +
             " " + std::to_string(placement.reach) + " " +
             std::to_string(placer ? placer->ipv4 : 0) + " " +
             std::to_string(placer ? placer->data_port : 0) + " ";
  if (placer && placer->shared_state == 1) {
    payload += hex_encode(key_bytes(placer->shared_first)) +
               hex_encode(key_bytes(placer->shared_second));
  } else {
    payload += "-";
  }
  return payload;
}

} // namespace

VwbHandlerResult handle_accept(VwbRequestContext& request, std::string_view payload) {
  const VwbSessionRecord& record = request.state.table.records.at(request.session);
  if (!record.owner) {
    return reject_request(request.message_type, payload, 2);
  }
  const std::optional<AcceptFields> fields = parse_accept(payload);
  if (!fields) {
    return reject_request(request.message_type, payload, 1);
  }
  const auto found = request.state.placements.find(fields->key);
  if (found == request.state.placements.end() || found->second.placer != request.session ||
      found->second.state != 0) {
    return reject_request(request.message_type, payload, 9);
  }
  // A reference into the map, so the writes below change the stored placement. It must not be used
  // once withdraw_placement has dropped the entry.
  VwbPendingPlacement& placement = found->second;
  std::optional<VwbOwnerIdentity> linked_holder; // the owner of a holder behind a link
  {
    // The connection lives only in this block, so it is closed before the notice is built and
    // sent; linked_holder is declared outside to carry its result past the end.
    auto connection = open_vwb_connection(VwbBackupDatabase(*request.call.registry_path));
    if (!connection) {
      return std::unexpected(std::move(connection.error()));
    }
    auto present = holder_present(request.state, *connection, placement.holder);
    if (!present) {
      return std::unexpected(std::move(present.error()));
    }
    if (!*present) {
      withdraw_placement(request.state, fields->key);
      return reject_request(request.message_type, payload, 9);
    }
    auto unit = vwb_records::find_object(*connection, placement.placer_owner_id, placement.unit_key);
    if (!unit) {
      return std::unexpected(std::move(unit.error()));
    }
    // The pair names the fragment being accepted, so the same root at the same unit and index does
    // not count as used elsewhere. A unit not stored yet has no id, and then nothing is exempt.
    auto used = vwb_records::root_used_elsewhere(
        *connection, placement.holder.device_id, fields->root,
        *unit ? std::optional(std::pair((*unit)->id, fields->index)) : std::nullopt);
    if (!used) {
      return std::unexpected(std::move(used.error()));
    }
    if (*used) {
      return reject_request(request.message_type, payload, 13);
    }
    if (placement.holder.kind == VwbHolderKind::LinkedDevice) {
      auto identity = vwb_records::owner_identity(*connection, placement.holder.owner_id);
      if (!identity) {
        return std::unexpected(VwbRegistryError(std::move(identity.error())));
      }
      linked_holder = std::move(*identity);
    }
  }
  const std::optional<UserAddress> placer =
      request.call.sources != nullptr && record.outlet
          ? request.call.sources->address(record.username, request.session)
          : std::nullopt;
  const protocol::Frame notice{
      wire(MessageType::BackupPlacementNotice),
      protocol::SharedBytes::freeze(notice_payload(*fields, placement, placer))};
  // From here the offer no longer matches another 9343 or the withdrawal by a repeated 9340, since
  // both look for state 0. The index is kept because the holder's confirmation brings only the key
  // and the root.
  placement.state = 1;
  placement.fragment_index = fields->index;
  placement.merkle_root = fields->root;
  if (placement.holder.kind == VwbHolderKind::LinkedDevice) {
    // The holder is a linked server's device: its server relays the notice.
    if (linked_holder && request.call.link_outbox) {
      send_vwb_pc_relay(*request.call.link_outbox, placement.holder.link, fields->key,
                        wire(MessageType::BackupPlacementNotice), vwb_link::RelayRole::Fragment,
                        *linked_holder, placement.holder.pc_id, std::string(notice.payload.view()));
    } else {
      log_vwb_outlet_full("accept", request.message_type);
    }
    return VwbRequestOutcome{};
  }
  const auto holder = request.state.table.records.find(placement.holder.session);
  // A failed send is only logged: the placement stays at state 1 and the placer gets the same
  // empty outcome as on success.
  if (holder == request.state.table.records.end() || !send_frame_to_entry(notice, holder->second)) {
    log_vwb_outlet_full("accept", request.message_type);
  }
  return VwbRequestOutcome{};
}

} // namespace kestrum
