#include "vwb/registry/owner_documents.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/decimal_length.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/records/record_transaction.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/requests/error_replies.hpp"
#include "vwb/requests/request_fields.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

const VwbSessionRecord& record_of(const VwbRequestContext& request) {
  return request.state.table.records.at(request.session);
}

} // namespace

std::string key_share_payload(const std::optional<vwb_records::StoredKeyShare>& share) {
  if (!share) {
    return "0";
  }
  std::string payload = std::to_string(share->revision);
  payload.push_back(' ');
  payload.append(share->share);
  return payload;
}

VwbHandoverEvent vwb_handover_event(const VwbRequestContext& request, VwbHandoverEvent::Kind kind,
                                    std::uint64_t value) {
  const VwbSessionRecord& record = record_of(request);
  VwbHandoverEvent event;
  event.kind = kind;
  event.username = record.username;
  event.address = record.address;
  if (kind == VwbHandoverEvent::Kind::Catalog) {
    event.pcs = value;
  } else {
    event.revision = value;
  }
  return event;
}

std::expected<void, VwbRegistryError> key_share_reply(const VwbRequestContext& request,
                                                      VwbConnection& connection,
                                                      std::int64_t owner_id,
                                                      VwbRequestOutcome& outcome) {
  auto share = vwb_records::owner_key_share(connection, owner_id);
  if (!share) {
    return std::unexpected(std::move(share.error()));
  }
  outcome.replies.push_back(
      vwb_frame(wire(MessageType::BackupKeyShareReply), key_share_payload(*share)));
  if (*share) {
    // The handover names the owner whose share was handed over (the event's one count).
    outcome.handovers.push_back(vwb_handover_event(request, VwbHandoverEvent::Kind::KeyShare,
                                                   static_cast<std::uint64_t>(owner_id)));
  }
  return {};
}

VwbHandlerResult handle_key_share(VwbRequestContext& request, std::string_view payload) {
  const std::optional<std::int64_t> owner = record_of(request).owner;
  if (!owner) {
    return reject_request(request.message_type, payload, 2);
  }
  const std::optional<KeyShareFields> fields = parse_key_share_fields(payload);
  if (!fields) {
    return reject_request(request.message_type, payload, 1);
  }
  {
    auto connection = open_vwb_connection(VwbBackupDatabase(*request.call.registry_path));
    if (!connection) {
      return std::unexpected(std::move(connection.error()));
    }
    auto transaction = RecordTransaction::begin(*connection, request.call.now);
    if (!transaction) {
      return std::unexpected(std::move(transaction.error()));
    }
    if (auto stored = vwb_records::upsert_key_share(*transaction, *owner, fields->revision, fields->share);
        !stored) {
      return std::unexpected(std::move(stored.error()));
    }
    if (auto committed = commit_and_publish(request.call, *transaction); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
  }
  auto connection = open_vwb_connection(VwbBackupDatabase(*request.call.registry_path));
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  VwbRequestOutcome outcome;
  if (auto replied = key_share_reply(request, *connection, *owner, outcome); !replied) {
    return std::unexpected(std::move(replied.error()));
  }
  return outcome;
}

std::vector<protocol::Frame> catalog_part_frames(const BackupKey16& pc_id, std::uint64_t revision,
                                                 std::string_view body,
                                                 std::uint64_t payload_budget) {
  std::vector<protocol::Frame> frames;
  if (body.empty()) {
    return frames;
  }
  const std::uint64_t allowance = 41 + decimal_length(revision) + 2 * decimal_length(body.size());
  const std::uint64_t part_size = payload_budget > allowance ? payload_budget - allowance : 1;
  const std::uint64_t parts = (body.size() + part_size - 1) / part_size;
  const std::string head =
      "part " + hex_encode(key_bytes(pc_id)) + " " + std::to_string(revision) + " ";
  frames.reserve(parts);
  for (std::uint64_t index = 0; index < parts; ++index) {
    const std::string_view piece = body.substr(index * part_size, part_size);
    std::string payload = head;
    payload.append(std::to_string(index));
    payload.push_back(' ');
    payload.append(std::to_string(parts));
    payload.push_back(' ');
    payload.append(piece);
    frames.push_back(vwb_frame(wire(MessageType::BackupCatalogPart), std::move(payload)));
  }
  return frames;
}

VwbHandlerResult handle_catalog_fetch(VwbRequestContext& request, std::string_view payload) {
  const VwbSessionRecord& record = record_of(request);
  if (!record.owner) {
    return reject_request(request.message_type, payload, 2);
  }
  if (!payload.empty()) {
    return reject_request(request.message_type, payload, 1);
  }
  auto connection = open_vwb_connection(VwbBackupDatabase(*request.call.registry_path));
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto catalogs = vwb_records::owner_catalogs(*connection, *record.owner);
  if (!catalogs) {
    return std::unexpected(std::move(catalogs.error()));
  }
  VwbRequestOutcome outcome;
  for (const vwb_records::CatalogEntry& catalog : *catalogs) {
    std::ranges::move(
        catalog_part_frames(catalog.pc_id, catalog.revision, catalog.body, record.payload_budget),
        std::back_inserter(outcome.replies));
  }
  outcome.replies.push_back(
      vwb_frame(wire(MessageType::BackupCatalogPart), "end " + std::to_string(catalogs->size())));
  if (!catalogs->empty()) {
    outcome.handovers.push_back(
        vwb_handover_event(request, VwbHandoverEvent::Kind::Catalog, catalogs->size()));
  }
  return outcome;
}

} // namespace kestrum
