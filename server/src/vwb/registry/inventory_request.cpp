#include "vwb/registry/inventory_request.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include "protocol/frames/message_type.hpp"
#include "vwb/records/catalogs.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/vwb_connection.hpp"
#include "vwb/registry/owner_refresh.hpp"
#include "vwb/registry/status_reports.hpp"
#include "vwb/requests/error_replies.hpp"
#include "vwb/requests/request_fields.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

std::string owner_listing_payload(const BackupKey32& challenge, const BackupKey16& ledger_key,
                                  const std::string& user_key,
                                  const std::optional<vwb_records::UserOwnerSummary>& owner) {
  std::string payload = hex_encode(key_bytes(challenge));
  payload.push_back(' ');
  payload.append(hex_encode(key_bytes(ledger_key)));
  payload.push_back(' ');
  payload.append(user_key);
  payload.push_back(' ');
  payload.append(owner ? hex_encode(key_bytes(owner->key_prefix)) : "-");
  payload.push_back(' ');
  payload.append(owner && owner->credential_id ? *owner->credential_id : "-");
  return payload;
}

// The owner of a bound session is refreshed with the session named (its device may start
// serving), and the session gets its status report and its own inventory push.
VwbHandlerResult answer_bound_session(VwbRequestContext& request, VwbSessionTable copy) {
  const VwbSessionRecord& record = copy.records.at(request.session);
  const std::int64_t owner_id = *record.owner;
  const BackupKey16 pc_id = *record.device;
  std::optional<protocol::Frame> status;
  auto refresh = commit_owner_refresh(
      request.state, request.call, std::move(copy), std::span(&owner_id, 1), request.session, true,
      [&](RecordTransaction& transaction, const VwbSessionTable& refreshed)
          -> std::expected<void, VwbRegistryError> {
        auto frame = build_vwb_status_frame(VwbStateView(refreshed, request.state), request.call,
                                            transaction.connection(), request.session, owner_id,
                                            pc_id);
        if (!frame) {
          return std::unexpected(std::move(frame.error()));
        }
        status = std::move(*frame);
        return {};
      });
  if (!refresh) {
    return std::unexpected(std::move(refresh.error()));
  }
  VwbRequestOutcome outcome;
  outcome.replies.push_back(std::move(*status));
  for (auto& [handle, frames] : refresh->pushes) {
    if (handle == request.session) {
      std::ranges::move(frames, std::back_inserter(outcome.replies));
    }
  }
  return outcome;
}

} // namespace

VwbHandlerResult handle_inventory_request(VwbRequestContext& request, std::string_view payload) {
  const std::optional<InventoryFields> fields = parse_inventory_fields(payload);
  if (!fields) {
    return reject_request(request.message_type, payload, 1);
  }
  const auto live = request.state.table.records.find(request.session);
  assert(live != request.state.table.records.end()); // the dispatcher made it
  if (live->second.flag == 0) {
    return reject_request(request.message_type, payload, 3);
  }
  if (live->second.device && *live->second.device != fields->pc_id) {
    return reject_request(request.message_type, payload, 1);
  }
  VwbSessionTable copy = request.state.table;
  VwbSessionRecord& record = copy.records.at(request.session);
  record.device = fields->pc_id;
  record.offered = fields->offered;
  if (record.owner) {
    return answer_bound_session(request, std::move(copy));
  }
  BackupKey32 challenge{};
  if (!request.call.random || !request.call.random(std::span<std::uint8_t>(challenge))) {
    return std::unexpected(VwbRegistryError::random_failed());
  }
  record.challenge = challenge;

  auto connection = open_vwb_connection(VwbBackupDatabase(*request.call.registry_path));
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto ledger_key = vwb_records::ledger_key(*connection);
  if (!ledger_key) {
    return std::unexpected(VwbRegistryError(std::move(ledger_key.error())));
  }
  const std::set<std::int64_t>& online = request.state.table.online_owners;
  auto owner = vwb_records::current_owner_of_user(
      *connection, record.user_key, request.call.now,
      [&online](std::int64_t owner_id) { return online.contains(owner_id); });
  if (!owner) {
    return std::unexpected(VwbRegistryError(std::move(owner.error())));
  }
  std::string reply = owner_listing_payload(challenge, *ledger_key, record.user_key, *owner);
  request.state.table = std::move(copy);
  VwbRequestOutcome outcome;
  outcome.replies.push_back(vwb_frame(wire(MessageType::BackupOwnerListing), std::move(reply)));
  return outcome;
}

} // namespace kestrum
