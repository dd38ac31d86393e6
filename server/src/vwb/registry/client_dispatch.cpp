// The dispatcher of client backup requests and the end of a session.

#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "vwb/records/object_queries.hpp"
#include "vwb/registry/inventory_request.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/request_context.hpp"
#include "vwb/registry/session_leave.hpp"
#include "vwb/registry/vwb_registry.hpp"

namespace kestrum {

namespace {

constexpr std::uint16_t kVwbLeave = 9377;

using Handler = VwbHandlerResult (*)(VwbRequestContext&, std::string_view);

// The client requests the registry accepts, with their handler; none for a type that
// has no handler yet (it is accepted and checked, and answered with nothing).
struct AcceptedRequest {
  bool accepted = false;
  Handler handler = nullptr;
};

AcceptedRequest accepted_request(std::uint16_t type) noexcept {
  switch (type) {
  case kVwbInventoryRequest:
    return {true, &handle_inventory_request};
  case 9332: case 9334: case 9337: case 9340: case 9343: case 9344: case 9346: case 9347:
  case 9348: case 9349: case 9351: case 9353: case 9360: case 9363: case 9364: case 9370:
  case 9372: case 9374: case 9376: case kVwbLeave:
    return {true, nullptr};
  default:
    return {};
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
  const AcceptedRequest accepted = accepted_request(type);
  if (!accepted.accepted) {
    return {};
  }
  const bool has_record = state.table.records.contains(identity.session);
  if (type == kVwbLeave) {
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
  if (type == kVwbInventoryRequest) {
    if (!has_record) {
      state.table.records.emplace(identity.session, VwbSessionRecord::from_identity(identity));
    }
  } else if (!has_record) {
    return reject_request(request, 2);
  }
  if (accepted.handler == nullptr) {
    return {};
  }
  VwbRequestContext context{state, call, identity.session, type};
  VwbHandlerResult answered = accepted.handler(context, payload);
  if (!answered) {
    DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
        .field("stage", "answer")
        .field("message_type", type)
        .field("error_id", error_id(answered.error()))
        .field("error", error_text(answered.error()))
        .emit();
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
    outcome = answer_request(state_, context, session, request);
    if (refuses_with_code_4(outcome)) {
      leave_session(state_, context, session.session, false);
    }
    flush_link_outbox(state_, context);
  }
  wake_.notify();
  return outcome;
}

void VwbRegistry::note_session_state(const VwbRegistryContext& context,
                                     const SessionHandle& terminal, bool flag) {
  {
    const std::lock_guard lock(registry_lock_);
    leave_session(state_, context, terminal, !flag);
    flush_link_outbox(state_, context);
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
