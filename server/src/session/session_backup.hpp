#pragma once

// The session's side of the backup-storage exchange. A logged-in session that
// negotiated 9330 hands each backup message (9330 to 9389) with its identity to the
// backup service on the blocking pool and writes the replies in order; its first 9330
// makes it a member of the exchange (the settings query may then read the exchange's
// totals, periodic holder proofs start, and the session's end runs the leave step).
//
// Runs inside the session's driver task.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_handle.hpp"
#include "session/open_nap_session.hpp"
#include "session/session_step.hpp"
#include "vwb/registry/vwb_registry.hpp"
#include "vwb/registry/holders/holder_proof_verdict.hpp"

namespace kestrum {

// Hands `frame` to the session's backup service and writes its replies. The caller has
// checked that the session has an accepted login, an identity and a backup service.
[[nodiscard]] boost::asio::awaitable<SessionStep> serve_backup_message(OpenNapSession& session,
                                                                       protocol::Frame frame);

// Whether the session takes part in the exchange: it negotiated the backup messages,
// sent 9330, holds the backup service and has its identity and accepted login. Only such
// a session runs the holder steps below.
[[nodiscard]] bool takes_part_in_backup(const OpenNapSession& session) noexcept;

// The registry steps of holder proofs, each run on the pool while the session stays
// served (session_waits.hpp); a step that throws writes
//   "KESTRUM_VWB_BACKUP_DEGRADED user=.. ip=.. stage=<holder-check|holder-proof|holder-attach> error_id=panic"
// and counts as no answer. The close step of a source that ended the wait is the error.
//   check   the root (and size) the session is to prove next, none when nothing is due;
//   proof   records a finished proof by its verdict and writes the frames the
//           registry answers (the settled registrations) in order;
//   attach  the roots of files the session's attach accepted.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<VwbHolderCheck>, SessionStep>>
check_backup_holder(OpenNapSession& session);
[[nodiscard]] boost::asio::awaitable<SessionStep>
record_backup_holder_proof(OpenNapSession& session, BackupKey32 root, HolderProofVerdict verdict);
[[nodiscard]] boost::asio::awaitable<SessionStep>
attach_backup_holder(OpenNapSession& session, std::vector<BackupKey32> roots);

// The exchange's totals for a settings query, read on the pool when `keys` (none: the
// default list) asks for one of them and the session is a member of an enabled
// exchange. `totals` none: not asked, not a member, or a session without an owner (the
// keys then say "exempt"); a failure is logged here and sets `failed` (the query then
// answers 9209 "0" alone).
struct BackupTotalsRead {
  bool failed = false;
  std::optional<VwbUsageTotals> totals;
};
[[nodiscard]] boost::asio::awaitable<BackupTotalsRead>
read_backup_totals(OpenNapSession& session, const std::optional<std::vector<std::string>>& keys);

// The leave step of a member session's end, on the pool (inline without one); answers
// the failure's text when the step threw. `shutting_down` set: a pending proof of the
// session is not counted against its holder.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>>
leave_backup_exchange(std::shared_ptr<VwbBackupService> service, std::shared_ptr<BlockingPool> pool,
                      SessionHandle session, bool shutting_down);

} // namespace kestrum
