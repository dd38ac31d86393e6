// The dispatcher of client backup requests and the end of a session.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

#include "protocol/frames/message_type.hpp"
#include "vwb/records/object_queries.hpp"
#include "vwb/registry/catalog_upload.hpp"
#include "vwb/registry/holders/shared_objects.hpp"
#include "vwb/registry/inventory_request.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/owner_documents.hpp"
#include "vwb/registry/owner_proof_request.hpp"
#include "vwb/registry/placement_acceptance.hpp"
#include "vwb/registry/placement_confirmation.hpp"
#include "vwb/registry/placement_request.hpp"
#include "vwb/registry/proofs/proof_answer.hpp"
#include "vwb/registry/request_context.hpp"
#include "vwb/registry/restores/provide_receipt.hpp"
#include "vwb/registry/restores/restore_provide.hpp"
#include "vwb/registry/session_leave.hpp"
#include "vwb/registry/status_reports.hpp"
#include "vwb/registry/storage/server_participant.hpp"
#include "vwb/registry/storage/server_storage_requests.hpp"
#include "vwb/registry/units/fragment_report.hpp"
#include "vwb/registry/units/unit_changes.hpp"
#include "vwb/registry/units/unit_listing.hpp"
#include "vwb/registry/vwb_registry.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

using Handler = VwbHandlerResult (*)(VwbRequestContext&, std::string_view);

// The handler of a client request the registry accepts (9377, the leave, is answered
// before); none for any other type (9378 is a reply; other types up to 9389 get nothing).
Handler handler_of(std::uint16_t type) noexcept {
  switch (type) {
  case wire(MessageType::BackupInventoryRequest):
    return &handle_inventory_request;
  case wire(MessageType::BackupCatalogFetch):
    return &handle_catalog_fetch;
  case wire(MessageType::BackupKeyShare):
    return &handle_key_share;
  case wire(MessageType::BackupOwnerProof):
    return &handle_owner_proof;
  case wire(MessageType::BackupOwnerClear):
    return &handle_owner_clear;
  case wire(MessageType::BackupPlaceRequest):
    return &handle_place;
  case wire(MessageType::BackupAcceptRequest):
    return &handle_accept;
  case wire(MessageType::BackupPlaced):
    return &handle_placed;
  case wire(MessageType::BackupProofAnswer):
    return &handle_proof_answer;
  case wire(MessageType::BackupListUnits):
    return &handle_list_units;
  case wire(MessageType::BackupRequiredCount):
    return &handle_required_count;
  case wire(MessageType::BackupForgetUnit):
    return &handle_forget_unit;
  case wire(MessageType::BackupForgetFragment):
    return &handle_forget_fragment;
  case wire(MessageType::BackupFragmentReport):
    return &handle_fragment_report;
  case wire(MessageType::BackupCatalogChunk):
    return &handle_catalog_upload;
  case wire(MessageType::BackupRegisterRoots):
    return &handle_register_roots;
  case wire(MessageType::BackupProvideRequest):
    return &handle_provide;
  case wire(MessageType::BackupProvideReceipt):
    return &handle_provide_receipt;
  case wire(MessageType::BackupStorageWrite):
    return &handle_server_storage_write;
  case wire(MessageType::BackupStorageRead):
    return &handle_server_storage_read;
  default:
    return nullptr;
  }
}

bool registry_serves(const VwbRegistryContext& call) noexcept {
  return call.settings.enabled && call.registry_path.has_value();
}

VwbRequestOutcome answer_request(VwbRegistryTables& state, const VwbRegistryContext& call,
                                 const VwbSessionIdentity& identity,
                                 const protocol::Frame& request) {
  const std::uint16_t type = request.message_type;
  const std::string_view payload = request.payload.view();
  if (type != wire(MessageType::BackupLeave) && handler_of(type) == nullptr) {
    return {};
  }
  const bool has_record = state.table.records.contains(identity.session);
  if (type == wire(MessageType::BackupLeave)) {
    if (!has_record) {
      return {};
    }
    if (!payload.empty()) {
      return reject_request(request, 1);
    }
    leave_session(state, call, identity.session, false);
    return {};
  }
  if (!registry_serves(call)) {
    return reject_request(request, 4);
  }
  evict_stale_entries(state, call.now);
  if (type == wire(MessageType::BackupInventoryRequest)) {
    if (!has_record) {
      state.table.records.emplace(identity.session, VwbSessionRecord::from_identity(identity));
    }
  } else if (!has_record) {
    return reject_request(request, 2);
  }
  const Handler handler = handler_of(type);
  if (handler == nullptr) {
    return {};
  }
  VwbRequestContext context{state, call, identity.session, type};
  VwbHandlerResult answered = handler(context, payload);
  if (!answered) {
    // One id for every handler failure, as operators' scripts match it; the text says which.
    log_vwb_sqlite_failure("answer", type, error_text(answered.error()));
    return reject_request(request, 4);
  }
  return std::move(*answered);
}

} // namespace

VwbRequestOutcome VwbRegistry::handle_client_request(const VwbRegistryContext& context,
                                                     const VwbSessionIdentity& session,
                                                     const protocol::Frame& request) {
  VwbRequestOutcome outcome;
  {
    const std::lock_guard lock(registry_lock_);
    run_server_participant(state_, context);
    const VwbBindingSnapshot before = session_binding_snapshot(state_.table);
    outcome = answer_request(state_, context, session, request);
    if (refuses_with_code_4(outcome)) {
      leave_session(state_, context, session.session, false);
    }
    // A requester whose reply carries its status is not sent a second one.
    const bool has_status = std::ranges::any_of(outcome.replies, [](const protocol::Frame& reply) {
      return reply.message_type == wire(MessageType::BackupStatusReport);
    });
    send_status_reports_if_changed(
        state_, context, before,
        has_status ? std::optional<SessionHandle>(session.session) : std::nullopt);
    flush_link_outbox(state_, context);
    publish_status();
  }
  wake_.notify();
  return outcome;
}

void VwbRegistry::note_session_state(const VwbRegistryContext& context,
                                     const SessionHandle& terminal, bool flag) {
  {
    const std::lock_guard lock(registry_lock_);
    const VwbBindingSnapshot before = session_binding_snapshot(state_.table);
    leave_session(state_, context, terminal, !flag);
    send_status_reports_if_changed(state_, context, before, std::nullopt);
    flush_link_outbox(state_, context);
    publish_status();
  }
  wake_.notify();
}

std::expected<std::optional<VwbUsageTotals>, VwbRegistryError>
VwbRegistry::usage_totals(VwbConnection& connection, const SessionHandle& session) {
  {
    const std::lock_guard lock(registry_lock_);
    const auto found = state_.table.records.find(session);
    if (found == state_.table.records.end() || !found->second.owner) {
      return std::nullopt;
    }
  }
  auto totals = vwb_records::usage_totals(connection);
  if (!totals) {
    return std::unexpected(VwbRegistryError(std::move(totals.error())));
  }
  return VwbUsageTotals{totals->provided_bytes, totals->stored_bytes, totals->owner_names};
}

} // namespace kestrum
