/*
 * Builds the 9331 status frames and sends them to the bound sessions, and also delivers queued
 * inventory frames and writes the degraded log lines. An operation takes a binding snapshot,
 * changes the session table, then hands the old snapshot back; a difference starts a pass over the
 * sessions. The pass opens one connection, reads the shared data once, then works out and queues
 * one frame per session. A single reply takes a shorter path that reads the same figures for one
 * owner and PC. Both paths end in one formatter, so their payloads have the same layout.
 */
#include "vwb/registry/status_reports.hpp"

#include <algorithm>
#include <cassert>
#include <string>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/records/contribution_decay.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/registry/device_allowance.hpp"
#include "vwb/registry/holder_candidates.hpp"
#include "vwb/registry/session_delivery.hpp"
#include "vwb/requests/error_replies.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

constexpr std::uint64_t kDecayWindowDays = 90;

// The cast alone would wrap: -5 would be reported as 18446744073709551611, whereas here it becomes
// 0.
std::uint64_t not_negative(std::int64_t value) noexcept {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

void append_count(std::string& out, std::uint64_t value) {
  out.push_back(' ');
  out.append(std::to_string(value));
}

} // namespace

// Callers compare whole snapshots, so an entry differs when its device moves to another session or
// its offer goes between zero and non-zero. An offer that grows from 100 to 200 bytes leaves the
// snapshot equal.
VwbBindingSnapshot session_binding_snapshot(const VwbSessionTable& table) {
  VwbBindingSnapshot snapshot;
  snapshot.reserve(table.device_index.size());
  for (const auto& [device, session] : table.device_index) {
    const auto record = table.records.find(session);
    // An index entry whose session has no record, or whose record has no offer yet, still goes in,
    // as offering nothing.
    const bool offers = record != table.records.end() && record->second.offered.value_or(0) != 0;
    snapshot.push_back({device.first, device.second, session, offers});
  }
  // The device index is ordered by (owner, PC), so the snapshot already is.
  return snapshot;
}

namespace {

// The 9331 of (owner, PC) over the ledger key and the allowance figures, both read by the
// caller.
std::expected<protocol::Frame, VwbRegistryError>
status_frame(const VwbRegistryContext& call, VwbConnection& connection,
             const BackupKey16& ledger, std::int64_t owner_id, const BackupKey16& pc_id,
             const VwbAllowanceFigures& allowance) {
  auto status =
      vwb_records::pc_storage_status(connection, owner_id, pc_id, call.now, kContributionDecayPeriod);
  if (!status) {
    return std::unexpected(std::move(status.error()));
  }
  // The fields have no names in the payload; a reader can tell them apart only by position, so the
  // order of the appends below is part of the format.
  std::string payload = hex_encode(key_bytes(ledger));
  append_count(payload, status->held_bytes);
  append_count(payload, not_negative(status->earnings.assist));
  append_count(payload, not_negative(status->earnings.restore));
  payload.push_back(' ');
  // The balance may be negative and keeps its sign, so it is appended by hand: append_count takes
  // an unsigned value and would turn -3 into a huge number.
  payload.append(std::to_string(status->earnings.balance));
  append_count(payload, allowance.share_capacity);
  append_count(payload, allowance.share_usage);
  append_count(payload, allowance.base_allowance);
  append_count(payload, allowance.fragment_backed);
  append_count(payload, allowance.overhead_percent);
  append_count(payload, kDecayWindowDays);
  append_count(payload, kAllowancePercent);
  return vwb_frame(wire(MessageType::BackupStatusReport), std::move(payload));
}

} // namespace

std::expected<protocol::Frame, VwbRegistryError>
build_vwb_status_frame(const VwbStateView& state, const VwbRegistryContext& call,
                       VwbConnection& connection, const SessionHandle& session,
                       std::int64_t owner_id, const BackupKey16& pc_id) {
  auto ledger = vwb_records::ledger_key(connection);
  if (!ledger) {
    return std::unexpected(std::move(ledger.error()));
  }
  // This overload does its own reading for one owner and PC; the pass over many sessions uses the
  // one that takes figures already read.
  auto allowance = storage_allowance(state, call, connection, owner_id, pc_id,
                                     session_data_port(state, call, session));
  if (!allowance) {
    return std::unexpected(std::move(allowance.error()));
  }
  return status_frame(call, connection, *ledger, owner_id, pc_id, *allowance);
}

void send_status_reports(const VwbStateView& state, const VwbRegistryContext& call,
                         const std::optional<SessionHandle>& excluded) {
  if (!call.registry_path || !call.settings.enabled) {
    return;
  }
  // The generation comes first in each pair because sorting pairs compares it first; the handle
  // only settles ties. The records themselves are ordered by handle.
  std::vector<std::pair<std::uint64_t, SessionHandle>> sessions;
  for (const auto& [handle, record] : state.table.records) {
    // The server's own storage participant has no client to read a report.
    const bool console = !record.outlet && record.user_key.starts_with("!console-");
    // An empty `excluded` equals no handle, so passing std::nullopt leaves nobody out.
    if (record.owner && record.device && handle != excluded && !console) {
      sessions.emplace_back(record.generation, handle);
    }
  }
  // Checked before the database is opened, so a change that leaves no session to tell costs no
  // connection.
  if (sessions.empty()) {
    return;
  }
  std::ranges::sort(sessions);
  auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
  if (!connection) {
    log_vwb_sqlite_failure("status", wire(MessageType::BackupStatusReport),
                           error_text(connection.error()));
    return;
  }
  // One read of the ledger key and of every device serves the whole pass: each report
  // only selects its owner's candidates from it, so a pass costs the devices once rather
  // than once per bound session.
  auto ledger = vwb_records::ledger_key(*connection);
  if (!ledger) {
    log_vwb_sqlite_failure("status", wire(MessageType::BackupStatusReport),
                           error_text(ledger.error()));
    return;
  }
  auto pass = read_allowance_pass(state, call, *connection);
  if (!pass) {
    log_vwb_sqlite_failure("status", wire(MessageType::BackupStatusReport),
                           error_text(pass.error()));
    return;
  }
  // One buffer is lent to each allowance calculation in turn. Reserving room for the full
  // candidate list up front means that selecting one owner's share of it need not grow the buffer.
  std::vector<HolderCandidate> scratch;
  scratch.reserve(pass->candidates.size());
  for (const auto& [generation, handle] : sessions) {
    // The handles were collected from this same table above, so at() finds each one. Code that
    // removes records between the two loops would make it throw.
    const VwbSessionRecord& record = state.table.records.at(handle);
    auto allowance = storage_allowance(state, call, *connection, *record.owner, *record.device,
                                       session_data_port(state, call, handle), *pass, scratch);
    if (!allowance) {
      log_vwb_sqlite_failure("status", wire(MessageType::BackupStatusReport),
                             error_text(allowance.error()));
      // A failure from here on concerns one session, so the loop goes on; the failures above the
      // loop concern data that every report needs and end the pass.
      continue;
    }
    auto frame = status_frame(call, *connection, *ledger, *record.owner, *record.device, *allowance);
    if (!frame) {
      log_vwb_sqlite_failure("status", wire(MessageType::BackupStatusReport),
                             error_text(frame.error()));
      continue;
    }
    if (!send_frame_to_entry(*frame, record)) {
      log_vwb_outlet_full("status", wire(MessageType::BackupStatusReport));
    }
  }
}

void send_status_reports_if_changed(const VwbStateView& state, const VwbRegistryContext& call,
                                    const VwbBindingSnapshot& before,
                                    const std::optional<SessionHandle>& excluded) {
  // The snapshot is taken again here, so the caller must have finished its changes to the table
  // before calling.
  if (session_binding_snapshot(state.table) != before) {
    send_status_reports(state, call, excluded);
  }
}

void deliver_inventory_pushes(const VwbSessionTable& table,
                              const std::vector<VwbSessionFrames>& pushes,
                              const std::optional<SessionHandle>& excluded) {
  for (const auto& [handle, frames] : pushes) {
    if (handle == excluded) {
      continue;
    }
    // The pushes were prepared earlier and name sessions by handle only, so the record is looked
    // up again at delivery.
    const auto record = table.records.find(handle);
    if (record == table.records.end()) {
      continue;
    }
    if (!send_frames_to_session(record->second.outlet, frames)) {
      log_vwb_outlet_full("inventory", wire(MessageType::BackupInventoryPush));
    }
  }
}

void log_vwb_sqlite_failure(std::string_view stage, std::uint16_t message_type,
                            std::string_view error) {
  DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
      .field("stage", stage)
      .field("message_type", message_type)
      .field("error_id", "sqlite")
      .field("error", error)
      .emit();
}

void log_vwb_registry_failure(std::string_view stage, std::uint16_t message_type,
                              const VwbRegistryError& error) {
  DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
      .field("stage", stage)
      .field("message_type", message_type)
      .field("error_id", error_id(error))
      .field("error", error_text(error))
      .emit();
}

void log_vwb_outlet_full(std::string_view stage, std::uint16_t message_type) {
  DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
      .field("stage", stage)
      .field("message_type", message_type)
      .field("error_id", "outlet-full")
      .emit();
}

} // namespace kestrum
