#pragma once

// Status reports (9331): a session bound to an owner that has named its PC learns its
// standing in the exchange: what its device holds for others, the owner's totals and
// balance, and the five allowance figures.
//   9331 = ledger-key stored assist restore balance share-capacity share-usage
//          base-allowance fragment-backed overhead-percent 90 85
// Counts are unsigned decimals (negative sums as 0); the balance is signed; 90 is the
// decay window in days, 85 the percent of the offer the base allowance counts.
//
// Every qualifying session gets one whenever the registry's bindings change: operations
// compare a binding snapshot taken before them with one taken after. Reports are best
// effort: a failing read or a full queue is one line and the next session goes on.
// Under the registry lock; reads run on one short-lived connection, in autocommit.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/frames/frame.hpp"
#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/database/vwb_registry_error.hpp"
#include "vwb/records/vwb_connection.hpp"
#include "vwb/registry/registry_state.hpp"

namespace kestrum {

// Frames queued for a session outside its reply.
using VwbSessionFrames = std::pair<SessionHandle, std::vector<protocol::Frame>>;

// One device index entry, as the status reports compare them.
struct VwbBindingEntry {
  std::int64_t owner_id = 0;
  BackupKey16 pc_id{};
  SessionHandle session;
  bool offers_storage = false; // the serving session is known and offers bytes
  friend auto operator<=>(const VwbBindingEntry&, const VwbBindingEntry&) = default;
};
using VwbBindingSnapshot = std::vector<VwbBindingEntry>;

[[nodiscard]] VwbBindingSnapshot session_binding_snapshot(const VwbSessionTable& table);

// The 9331 of (owner, PC) as `session` sees it.
[[nodiscard]] std::expected<protocol::Frame, VwbRegistryError>
build_vwb_status_frame(const VwbStateView& state, const VwbRegistryContext& call,
                       VwbConnection& connection, const SessionHandle& session,
                       std::int64_t owner_id, const BackupKey16& pc_id);

// A report to every bound session with a device, oldest generation first, but
// `excluded`. Nothing without an open registry or with the feature off.
void send_status_reports(const VwbStateView& state, const VwbRegistryContext& call,
                         const std::optional<SessionHandle>& excluded);

// Sends the status reports, but `excluded`'s, when the bindings differ from `before`.
void send_status_reports_if_changed(const VwbStateView& state, const VwbRegistryContext& call,
                                    const VwbBindingSnapshot& before,
                                    const std::optional<SessionHandle>& excluded);

// Queues each entry's frames on its session, but `excluded`'s; gone sessions are skipped.
void deliver_inventory_pushes(const VwbSessionTable& table,
                              const std::vector<VwbSessionFrames>& pushes,
                              const std::optional<SessionHandle>& excluded);

// "KESTRUM_VWB_BACKUP_DEGRADED stage=<stage> message_type=<type> error_id=sqlite
// error=<text>".
void log_vwb_sqlite_failure(std::string_view stage, std::uint16_t message_type,
                            std::string_view error);
// The same with the error's own id and text (error_id, error_text).
void log_vwb_registry_failure(std::string_view stage, std::uint16_t message_type,
                              const VwbRegistryError& error);
// "KESTRUM_VWB_BACKUP_DEGRADED stage=<stage> message_type=<type> error_id=outlet-full": a
// frame of `message_type` found its session's outlet full and was dropped.
void log_vwb_outlet_full(std::string_view stage, std::uint16_t message_type);

} // namespace kestrum
