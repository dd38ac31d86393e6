/*
 * Keeps the proof schedules moving: a round picks the due sessions from the live table, steps each
 * one on a copy of the schedules inside one database transaction, and after the commit publishes
 * the changes, installs the copy and sends the challenges. A schedule entry waits either for an
 * answer (`pending`) or for its next turn (`next_due`), or is idle with neither. The round returns
 * the earliest of these times, which tells the caller when to run it again. When the feature is
 * off, the same entry point empties the session state instead.
 */
#include "vwb/registry/proofs/proof_round.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "persistence/accounts/online_rate.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/database/backup_database.hpp"
#include "vwb/database/vwb_registry_error.hpp"
#include "vwb/records/fragment_proofs.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/registry/holder_candidates.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/owner_refresh.hpp"
#include "vwb/registry/session_delivery.hpp"
#include "vwb/registry/session_leave.hpp"
#include "vwb/registry/status_reports.hpp"
#include "vwb/requests/error_replies.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

using ProofSchedules = std::map<SessionHandle, VwbProofSchedule>;

// min(count - 1, floor(u x count)) for a count of at least 1.
std::uint64_t proof_pick(double u, std::uint64_t count) noexcept {
  // With u = 0.5 and a count of 5 this is floor(2.5) = 2. With u = 1.0 it reaches 5, one past the
  // last index, and the next step brings it back to 4.
  const double scaled = std::floor(std::clamp(u, 0.0, 1.0) * static_cast<double>(count));
  const auto index = scaled >= static_cast<double>(count) ? count - 1
                                                          : static_cast<std::uint64_t>(scaled);
  return std::min(count - 1, index);
}

// An open challenge hides `next_due`: until it is settled only its deadline counts. Both limits
// are inclusive, so a time equal to `now` is already due.
bool proof_is_due(const VwbProofSchedule& schedule, std::int64_t now) noexcept {
  if (schedule.pending) {
    return schedule.pending->deadline <= now;
  }
  return schedule.next_due && *schedule.next_due <= now;
}

protocol::Frame challenge_frame(const VwbProofChallenge& challenge) {
  std::string payload = hex_encode(key_bytes(challenge.merkle_root));
  payload += ' ';
  payload += std::to_string(challenge.block);
  return vwb_frame(wire(MessageType::BackupProofChallenge), std::move(payload));
}

// `due` follows the session order of the challenge table, and `served` is the device index turned
// round. Each session in `due` must also be a key of `served`, because the steps look it up with
// at().
struct RoundWork {
  std::vector<SessionHandle> due;
  std::map<SessionHandle, VwbDeviceKey> served;
};

// The due devices' steps in one transaction over a copy of the schedules; the committed
// changes, with the copy and the challenges to send filled in.
std::expected<std::vector<RecordChange>, VwbRegistryError>
run_due_steps(const RoundWork& work, const VwbRegistryContext& call, ProofSchedules& schedules,
              std::vector<std::pair<SessionHandle, protocol::Frame>>& challenges) {
  // Two values per device are drawn before the transaction opens, so a failing random source costs
  // no database work. Device i takes values 2i and 2i + 1, the third device thus 4 and 5, whether
  // or not its step needs them.
  const auto values = draw_uniform_values(call.random, work.due.size() * 2);
  if (!values) {
    return std::unexpected(VwbRegistryError::random_failed());
  }
  using Result = std::expected<std::vector<RecordChange>, VwbRegistryError>;
  return in_record_transaction(call, [&](RecordTransaction& transaction) -> Result {
    const std::uint32_t days = call.online_rate_days ? call.online_rate_days() : 0;
    for (std::size_t i = 0; i < work.due.size(); ++i) {
      const SessionHandle& session = work.due[i];
      auto step = advance_device_proof(schedules, transaction, session, work.served.at(session),
                                       days, (*values)[2 * i], (*values)[2 * i + 1]);
      if (!step) {
        // One failing device ends the whole round here, before the commit. Frames already
        // collected for earlier devices are then discarded by the caller.
        return std::unexpected(VwbRegistryError(std::move(step.error())));
      }
      if (*step) {
        challenges.emplace_back(session, std::move(**step));
      }
    }
    auto changes = transaction.commit();
    if (!changes) {
      return std::unexpected(VwbRegistryError(std::move(changes.error())));
    }
    return std::move(*changes);
  });
}

} // namespace

std::expected<std::optional<std::int64_t>, SqliteError>
device_next_proof(VwbConnection& connection, const VwbDeviceKey& device, std::int64_t now,
                  std::uint32_t online_rate_days) {
  auto row = vwb_records::find_device(connection, device.first, device.second);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  if (!*row) {
    return std::nullopt;
  }
  auto fragments = vwb_records::device_fragment_count(connection, (*row)->id);
  if (!fragments) {
    return std::unexpected(std::move(fragments.error()));
  }
  // The stored rate dates from `rate_updated_at`, so it is first projected to `now`, with the
  // online state passed as 1 or 0.
  const double rate =
      project_stored_online_rate((*row)->online_rate, (*row)->rate_online ? 1 : 0,
                                 (*row)->rate_updated_at, now, online_rate_days);
  return next_proof_due(rate, *fragments, now);
}

// A step does one of two things: it closes the open challenge or it issues a new one, never both.
// The deadline is not tested here, so calling this for an entry that is not due would mark a
// fragment absent too early. An error can leave the entry half changed, which is why `schedules`
// has to be a copy that the caller can throw away.
std::expected<std::optional<protocol::Frame>, SqliteError>
advance_device_proof(ProofSchedules& schedules, RecordTransaction& transaction,
                     const SessionHandle& session, const VwbDeviceKey& device,
                     std::uint32_t online_rate_days, double u1, double u2) {
  VwbProofSchedule& schedule = schedules[session];
  VwbConnection& connection = transaction.connection();
  const std::int64_t now = transaction.now();
  if (schedule.pending) {
    // The device stayed and did not answer in time.
    if (auto marked = vwb_records::mark_challenge_unanswered(transaction,
                                                             schedule.pending->fragment_id);
        !marked) {
      return std::unexpected(std::move(marked.error()));
    }
    auto due = device_next_proof(connection, device, now, online_rate_days);
    if (!due) {
      return std::unexpected(std::move(due.error()));
    }
    schedule.pending.reset();
    schedule.next_due = *due;
    return std::nullopt;
  }
  // Cleared before the lookups, so a device that is gone or holds nothing leaves an idle entry,
  // which later rounds neither find due nor count in the earliest time.
  schedule.next_due.reset();
  auto row = vwb_records::find_device(connection, device.first, device.second);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  if (!*row) {
    return std::nullopt;
  }
  // A block left open when an earlier session of the device ended is asked again.
  auto target = vwb_records::next_pending_proof(connection, (*row)->id);
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  if (!*target) {
    auto count = vwb_records::device_fragment_count(connection, (*row)->id);
    if (!count) {
      return std::unexpected(std::move(count.error()));
    }
    // This return also protects proof_pick, whose count - 1 would wrap round at zero.
    if (*count == 0) {
      return std::nullopt;
    }
    target = vwb_records::fragment_at_offset(connection, (*row)->id, proof_pick(u1, *count));
    if (!target) {
      return std::unexpected(std::move(target.error()));
    }
    if (!*target) {
      return std::nullopt;
    }
    const std::uint64_t size = (*target)->size_bytes;
    // Block count rounded up, with at least one block even for size 0, as proof_pick needs. A
    // fragment of 40000 bytes has 40000 / 16384 = 2 full blocks and a rest, so 3 blocks, and u2 =
    // 0.5 picks block 1. Testing the remainder avoids the overflow that adding to `size` before
    // dividing could cause.
    const std::uint64_t blocks = std::max<std::uint64_t>(
        1, size / vwb_records::kProofBlockBytes + (size % vwb_records::kProofBlockBytes != 0));
    (*target)->block = proof_pick(u2, blocks);
  }
  const vwb_records::ProofTarget& picked = **target;
  // A challenge made at 1000 is overdue from 1030 on.
  schedule.pending = VwbProofChallenge{picked.id, picked.merkle_root, picked.size_bytes,
                                       picked.block, now + kVwbProofWindowSeconds};
  return challenge_frame(*schedule.pending);
}

std::optional<std::int64_t> earliest_proof_work(const VwbSessionTable& table) {
  std::optional<std::int64_t> earliest;
  for (const auto& [session, schedule] : table.challenges) {
    // The same precedence as in proof_is_due, so the time returned is one at which a round really
    // finds this entry due.
    const std::optional<std::int64_t> time =
        schedule.pending ? std::optional(schedule.pending->deadline) : schedule.next_due;
    if (time && (!earliest || *time < *earliest)) {
      earliest = time;
    }
  }
  return earliest;
}

void withdraw_vwb_sessions(VwbRegistryTables& state, const VwbRegistryContext& call) {
  // The handles are collected first because leaving changes the records while the loop runs.
  // Sorting them gives the unordered map a fixed order.
  std::vector<SessionHandle> handles;
  handles.reserve(state.table.records.size());
  for (const auto& [handle, record] : state.table.records) {
    handles.push_back(handle);
  }
  std::ranges::sort(handles);
  const protocol::Frame notice = vwb_error_frame(4, wire(MessageType::BackupInventoryRequest));
  for (const SessionHandle& handle : handles) {
    // The record is looked up afresh for each handle, and the notice goes out before the leave
    // step, while the outlet is still there. A notice that cannot be queued is only logged; the
    // session leaves all the same.
    const auto record = state.table.records.find(handle);
    if (record != state.table.records.end() && !send_frame_to_entry(notice, record->second)) {
      log_vwb_outlet_full("withdraw", wire(MessageType::BackupError));
    }
    leave_session(state, call, handle, false);
  }
  // Cleared after the loop, so that anything the leave steps put into these queues goes too.
  state.placements.clear();
  state.relays.clear();
  state.withdrawn_placements.clear();
  state.ticket_notices.clear();
  state.table.challenges.clear();
  state.fragment_reports.clear();
  state.catalog_uploads.clear();
}

std::optional<std::int64_t> run_vwb_proof_round(VwbRegistryTables& state,
                                                const VwbRegistryContext& call) {
  // Comes before the feature switch is read, because a withdrawal clears the notice queues.
  flush_link_outbox(state, call);
  if (!call.settings.enabled) {
    withdraw_vwb_sessions(state, call);
    return std::nullopt;
  }
  if (!call.registry_path) {
    return std::nullopt;
  }
  RoundWork work;
  for (const auto& [device, session] : state.table.device_index) {
    work.served.emplace(session, device);
  }
  // Drops the schedules of sessions that no longer serve a device. It has to happen before `due`
  // is filled, or the at() lookup in run_due_steps could throw.
  std::erase_if(state.table.challenges,
                [&](const auto& entry) { return !work.served.contains(entry.first); });
  for (const auto& [session, schedule] : state.table.challenges) {
    if (proof_is_due(schedule, call.now)) {
      work.due.push_back(session);
    }
  }
  if (work.due.empty()) {
    return earliest_proof_work(state.table);
  }

  ProofSchedules schedules = state.table.challenges;
  std::vector<std::pair<SessionHandle, protocol::Frame>> challenges;
  auto committed = run_due_steps(work, call, schedules, challenges);
  const std::int64_t retry = call.now + kVwbProofWindowSeconds;
  if (!committed) {
    log_vwb_registry_failure("proof", wire(MessageType::BackupProofChallenge), committed.error());
    // The live table still holds the old, already passed times. Without this delay the time
    // returned would lie in the past and the next round would be called for at once. A round
    // failing at 1000 moves its due entries to 1030; an open challenge keeps its block and gets
    // the longer deadline.
    for (const SessionHandle& session : work.due) {
      const auto entry = state.table.challenges.find(session);
      if (entry == state.table.challenges.end()) {
        continue;
      }
      if (entry->second.pending) {
        entry->second.pending->deadline = retry;
      } else {
        entry->second.next_due = retry;
      }
    }
    return earliest_proof_work(state.table);
  }
  publish_vwb_records(call, *committed);
  state.table.challenges = std::move(schedules);
  // Frames go out only after the commit and the install, so no device is asked for a block that
  // the table does not know.
  for (const auto& [session, frame] : challenges) {
    const auto record = state.table.records.find(session);
    if (record != state.table.records.end() && send_frame_to_entry(frame, record->second)) {
      continue;
    }
    log_vwb_outlet_full("proof", wire(MessageType::BackupProofChallenge));
    // The device never saw this challenge, so it must not stay open and count as unanswered later.
    // The session gets a new turn after the retry delay.
    if (const auto entry = state.table.challenges.find(session);
        entry != state.table.challenges.end()) {
      entry->second.pending.reset();
      entry->second.next_due = retry;
    }
  }
  return earliest_proof_work(state.table);
}

} // namespace kestrum
