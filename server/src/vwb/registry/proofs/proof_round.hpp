#pragma once

// Proof rounds: devices that hold other owners' fragments are asked from time to time
// for one 16 KiB block of one of them (9350 "<root> <block>"), and a challenge left
// unanswered past its 30 s window marks the fragment absent and starts its decay. The
// proof clock runs a round whenever the earliest due time it returned has come.
//
// A round is all or nothing: its absences and its challenges come from one
// "BEGIN IMMEDIATE" transaction, and a failed round sends nothing and keeps nothing but
// a retry 30 s later for every due device.
//
// With the feature switched off a round withdraws the registry instead: every session is
// told (9339 "4 9330", in handle order) and leaves, and the pending request state goes.
//
// Called under the registry lock.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>

#include "persistence/sqlite/sqlite.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_handle.hpp"
#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/records/record_transaction.hpp"
#include "vwb/records/vwb_connection.hpp"
#include "vwb/registry/registry_state.hpp"

namespace kestrum {

// The answer window of a challenge, and the delay of a retry after a failure.
inline constexpr std::int64_t kVwbProofWindowSeconds = 30;

// The device's next proof time from its stored online rate and fragment count (see
// next_proof_due); none when the device is gone or holds nothing.
[[nodiscard]] std::expected<std::optional<std::int64_t>, SqliteError>
device_next_proof(VwbConnection& connection, const VwbDeviceKey& device, std::int64_t now,
                  std::uint32_t online_rate_days);

// One due device's step in the round's transaction: an overdue challenge marks its
// fragment absent and reschedules; a due device is challenged for a pending block, else
// for a block drawn with `u1` (fragment, in root order) and `u2` (block). Updates the
// session's entry in `schedules` (a working copy of the challenge table); the challenge
// frame, if one is to be sent.
[[nodiscard]] std::expected<std::optional<protocol::Frame>, SqliteError>
advance_device_proof(std::map<SessionHandle, VwbProofSchedule>& schedules,
                     RecordTransaction& transaction,
                     const SessionHandle& session, const VwbDeviceKey& device,
                     std::uint32_t online_rate_days, double u1, double u2);

// The earliest pending deadline or next proof time of the challenge table; none when no
// entry has either.
[[nodiscard]] std::optional<std::int64_t> earliest_proof_work(const VwbSessionTable& table);

// Tells every session with a record that the feature is gone, lets it leave, and empties
// the pending placements, relays, notice queues and challenges.
void withdraw_vwb_sessions(VwbRegistryTables& state, const VwbRegistryContext& call);

// The whole round; the time it has work next, none when nothing is scheduled, the
// database is not open or the registry was withdrawn.
[[nodiscard]] std::optional<std::int64_t> run_vwb_proof_round(VwbRegistryTables& state,
                                                             const VwbRegistryContext& call);

} // namespace kestrum
