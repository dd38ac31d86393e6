/*
 * Settles an accepted placement once its holder reports the fragment as stored. handle_placed
 * validates the message and either passes it back over a link or hands it to apply_placed_notice,
 * which compares roots, has the fragment written and answers the placer. device_to_schedule is
 * asked before the write and record_fragment works out the first proof time inside it, so the
 * schedule in memory changes only after the write has succeeded. The placement is erased later
 * still, which keeps it available when the database fails.
 */
#include "vwb/registry/placement_confirmation.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "persistence/accounts/online_rate.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/link/link_message_codec.hpp"
#include "vwb/link/link_record_codec.hpp"
#include "vwb/records/fragment_proofs.hpp"
#include "vwb/records/object_fragments.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/owner_refresh.hpp"
#include "vwb/registry/session_delivery.hpp"
#include "vwb/requests/error_replies.hpp"
#include "vwb/requests/request_fields.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// The holder device a local confirmation starts a proof schedule for: its serving
// session has neither a challenge open nor a proof due.
std::optional<VwbDeviceKey> device_to_schedule(const VwbSessionTable& table,
                                               const VwbPendingPlacement& placement,
                                               const std::optional<SessionHandle>& holder) {
  if (!holder) {
    return std::nullopt;
  }
  const auto record = table.records.find(*holder);
  if (record == table.records.end() || !record->second.device) {
    return std::nullopt;
  }
  const VwbDeviceKey device{placement.holder.owner_id, *record->second.device};
  const auto served = table.device_index.find(device);
  // The confirming session must still be the one serving the device; otherwise the proof time
  // would be attached to a session that no longer answers for it.
  if (served == table.device_index.end() || served->second != *holder) {
    return std::nullopt;
  }
  const auto schedule = table.challenges.find(*holder);
  // An open challenge or a set due time means a schedule is already running, and a further
  // confirmation must not move it. An entry with neither counts as idle and is scheduled anew.
  if (schedule != table.challenges.end() &&
      (schedule->second.pending || schedule->second.next_due)) {
    return std::nullopt;
  }
  return device;
}

// next_due stays empty when nothing was placed or no device was given to schedule, which tells the
// caller to leave the challenges alone.
struct Recorded {
  vwb_records::PlaceOutcome outcome = vwb_records::PlaceOutcome::Placed;
  std::optional<std::int64_t> next_due;
};

std::expected<Recorded, VwbRegistryError>
record_fragment(const VwbRegistryContext& call, const VwbPendingPlacement& placement,
                const std::optional<VwbDeviceKey>& schedule) {
  return write_and_publish(call, [&](RecordTransaction& transaction)
                                   -> std::expected<Recorded, VwbRegistryError> {
    // Members are filled by position, and the unit key and the placer's PC id are both 16-byte
    // keys, so swapping them would still compile.
    const vwb_records::PlacedFragment placed{
        placement.unit_key,       placement.placer_pc_id, placement.merkle_root,
        placement.placer_owner_id, placement.unit_size,   placement.holder.device_id,
        placement.holder.owner_id, placement.fragment_size, placement.fragment_index};
    auto outcome = vwb_records::record_placed_fragment(transaction, placed);
    if (!outcome) {
      return std::unexpected(std::move(outcome.error()));
    }
    Recorded recorded{*outcome, std::nullopt};
    if (*outcome == vwb_records::PlaceOutcome::Placed && schedule) {
      VwbConnection& connection = transaction.connection();
      auto device = vwb_records::find_device(connection, schedule->first, schedule->second);
      if (!device) {
        return std::unexpected(std::move(device.error()));
      }
      if (*device) {
        // Counted on the transaction's own connection after the fragment was recorded, so the due
        // time is worked out from a count that sees the new fragment.
        auto fragments = vwb_records::device_fragment_count(connection, (*device)->id);
        if (!fragments) {
          return std::unexpected(std::move(fragments.error()));
        }
        // The stored rate dates from rate_updated_at, so it is projected to the current time
        // first; without an online_rate_days source, 0 is passed.
        const double rate = project_stored_online_rate(
            (*device)->online_rate, (*device)->rate_online ? 1 : 0, (*device)->rate_updated_at,
            call.now, call.online_rate_days ? call.online_rate_days() : 0);
        recorded.next_due = next_proof_due(rate, *fragments, call.now);
      }
    }
    return recorded;
  });
}

} // namespace

std::string key_and_flag_text(const BackupKey16& key, bool ok) {
  return hex_encode(key_bytes(key)) + (ok ? " 0" : " 1");
}

std::expected<std::optional<std::uint16_t>, VwbRegistryError>
apply_placed_notice(VwbRegistryTables& state, const VwbRegistryContext& call,
                    const BackupKey16& key, const BackupKey32& root,
                    const std::optional<SessionHandle>& holder_session) {
  const auto found = state.placements.find(key);
  if (found == state.placements.end() || found->second.state != 1) {
    return std::optional<std::uint16_t>(9);
  }
  // A copy, because the entry is erased below while the placer's handle is still needed to send
  // the answer.
  const VwbPendingPlacement placement = found->second;
  std::optional<protocol::Frame> answer;
  // A wrong root writes nothing but still ends the placement: the placer gets flag 1, and the
  // caller gets no refusal code.
  if (root != placement.merkle_root) {
    answer = vwb_frame(wire(MessageType::BackupPlacedAnswer), key_and_flag_text(key, false));
  } else {
    const std::optional<VwbDeviceKey> schedule =
        device_to_schedule(state.table, placement, holder_session);
    auto recorded = record_fragment(call, placement, schedule);
    if (!recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    if (recorded->next_due) {
      // next_due is set only if device_to_schedule returned a device, which needs a session, so
      // holder_session has a value here. The subscript creates the challenge entry when the
      // session has none.
      state.table.challenges[*holder_session].next_due = recorded->next_due;
    }
    switch (recorded->outcome) {
    case vwb_records::PlaceOutcome::Placed:
      answer = vwb_frame(wire(MessageType::BackupPlacedAnswer), key_and_flag_text(key, true));
      break;
    case vwb_records::PlaceOutcome::DuplicateRoot:
      answer =
          vwb_error_frame(13, wire(MessageType::BackupAcceptRequest), hex_encode(key_bytes(key)));
      break;
    // Leaves the answer empty, which after the erase below becomes code 9 for the holder and
    // silence for the placer.
    case vwb_records::PlaceOutcome::DeviceMissing:
      break;
    }
  }
  state.placements.erase(key);
  if (!answer) {
    return std::optional<std::uint16_t>(9);
  }
  const auto placer = state.table.records.find(placement.placer);
  // The placement is settled by now, so a placer that has left or whose queue refuses the frame
  // costs a log line and does not change the result.
  if (placer == state.table.records.end() || !send_frame_to_entry(*answer, placer->second)) {
    DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
        .field("stage", "placed")
        .field("message_type", wire(MessageType::BackupPlacedAnswer))
        .field("error_id", "outlet-full")
        .emit();
  }
  return std::optional<std::uint16_t>();
}

VwbHandlerResult handle_placed(VwbRequestContext& request, std::string_view payload) {
  if (!request.state.table.records.at(request.session).owner) {
    return reject_request(request.message_type, payload, 2);
  }
  const auto fields = split_request_fields(payload);
  const auto key = fields && fields->size() == 2 ? parse_key_hex<16>((*fields)[0]) : std::nullopt;
  const auto root = fields && fields->size() == 2 ? parse_key_hex<32>((*fields)[1]) : std::nullopt;
  if (!key || !root) {
    return reject_request(request.message_type, payload, 1);
  }
  const std::string tag = hex_encode(key_bytes(*key));
  const auto found = request.state.placements.find(*key);
  if (found == request.state.placements.end()) {
    // A placement a linked server relayed to this session: the confirmation goes back over
    // that link, as the holder sent it, and the relay ends with it.
    const auto relay = request.state.relays.find(*key);
    if (relay != request.state.relays.end() && relay->second.relayed &&
        relay->second.receiver == request.session) {
      // The link number is read first because erasing the relay invalidates the iterator.
      const std::int32_t link = relay->second.link;
      request.state.relays.erase(relay);
      if (request.call.link_outbox) {
        request.call.link_outbox->send_one(
            link_route(link),
            vwb_frame(wire(MessageType::BackupLinkRelayReply),
                      encode_vwb_link_8047(vwb_link::RelayReply{
                          *key, wire(MessageType::BackupPlaced), std::string(payload)})));
      }
      return VwbRequestOutcome{};
    }
  }
  // Only the session the offer was made to can confirm it, and only after acceptance; a linked
  // holder's placement cannot be confirmed from a local session.
  if (found == request.state.placements.end() || found->second.holder.kind != VwbHolderKind::Session ||
      found->second.holder.session != request.session || found->second.state != 1) {
    return vwb_error_reply(request.message_type, 9, tag);
  }
  auto applied = apply_placed_notice(request.state, request.call, *key, *root, request.session);
  if (!applied) {
    return std::unexpected(std::move(applied.error()));
  }
  // The outer layer holds a database error and the inner one a refusal code, so a value present
  // here means refusal, not success.
  if (*applied) {
    return vwb_error_reply(request.message_type, **applied, tag);
  }
  return VwbRequestOutcome{};
}

} // namespace kestrum
