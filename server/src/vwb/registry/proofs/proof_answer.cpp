/*
 * Judges a device's answer to an open proof challenge and stores the result. handle_proof_answer
 * first drops answers that fit no open challenge, verdict_of classes the rest, and record_verdict
 * writes the outcome in the same transaction that works out the next proof time. The challenge in
 * the session table changes only after that write succeeds, so a database failure leaves it open.
 * Answers that do not fit get an empty outcome, not an error.
 */
#include "vwb/registry/proofs/proof_answer.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "protocol/frames/message_type.hpp"
#include "protocol/extension/xkp_hash.hpp"
#include "vwb/database/backup_database.hpp"
#include "vwb/records/fragment_proofs.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/proofs/proof_round.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

enum class ProofVerdict : std::uint8_t { Proved, Failed, Absent };

struct AnswerHead {
  protocol::XkpHash root{};
  std::uint64_t block = 0;
};

AnswerHead head_of(const protocol::ProofReply& reply) {
  if (const auto* absent = std::get_if<protocol::XkpAbsentReply>(&reply)) {
    return {absent->root, absent->piece};
  }
  const auto& proof = std::get<protocol::XkpPieceProof>(reply);
  return {proof.root, proof.piece};
}

// Root, size and block come from the challenge, not the reply, so the holder does not choose what
// it is checked against. An absent reply has no piece to verify.
ProofVerdict verdict_of(const protocol::ProofReply& reply, const VwbProofChallenge& challenge) {
  const auto* proof = std::get_if<protocol::XkpPieceProof>(&reply);
  if (proof == nullptr) {
    return ProofVerdict::Absent;
  }
  return protocol::verify_xkp_piece(challenge.merkle_root, challenge.size, challenge.block,
                                    proof->siblings, proof->data)
             ? ProofVerdict::Proved
             : ProofVerdict::Failed;
}

std::expected<void, SqliteError> record_verdict(RecordTransaction& transaction,
                                                ProofVerdict verdict, std::int64_t fragment_id) {
  switch (verdict) {
  case ProofVerdict::Proved:
    return vwb_records::mark_fragment_proved(transaction, fragment_id);
  case ProofVerdict::Absent:
    return vwb_records::mark_fragment_absent(transaction, fragment_id);
  case ProofVerdict::Failed:
    // A failed proof goes on to remove the fragment, while an absent one is only marked.
    break;
  }
  auto removed = vwb_records::remove_lost_fragment(transaction, fragment_id);
  if (!removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return {};
}

std::optional<VwbDeviceKey> device_served_by(const VwbSessionTable& table,
                                             const SessionHandle& session) {
  // The index maps devices to sessions, so finding the device of a session takes a walk over its
  // entries.
  for (const auto& [device, serving] : table.device_index) {
    if (serving == session) {
      return device;
    }
  }
  return std::nullopt;
}

} // namespace

VwbHandlerResult handle_proof_answer(VwbRequestContext& request, std::string_view payload) {
  VwbSessionTable& table = request.state.table;
  if (!table.records.at(request.session).owner) {
    return vwb_error_reply(wire(MessageType::BackupProofAnswer), 2);
  }
  const auto reply = protocol::parse_proof_reply(payload, protocol::XkpHexCase::Either);
  if (!reply) {
    return vwb_error_reply(wire(MessageType::BackupProofAnswer), 1);
  }
  const auto entry = table.challenges.find(request.session);
  if (entry == table.challenges.end() || !entry->second.pending) {
    return VwbRequestOutcome{};
  }
  const VwbProofChallenge challenge = *entry->second.pending;
  const AnswerHead head = head_of(*reply);
  // An answer to an earlier challenge can arrive late; it is ignored and the open challenge keeps
  // waiting for its own.
  if (head.root != challenge.merkle_root || head.block != challenge.block) {
    return VwbRequestOutcome{};
  }
  const std::optional<VwbDeviceKey> device = device_served_by(table, request.session);
  if (!device) {
    return VwbRequestOutcome{};
  }
  const ProofVerdict verdict = verdict_of(*reply, challenge);

  const VwbRegistryContext& call = request.call;
  auto due = write_and_publish(call, [&](RecordTransaction& transaction)
                                         -> std::expected<std::optional<std::int64_t>, SqliteError> {
    if (auto recorded = record_verdict(transaction, verdict, challenge.fragment_id); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    // Worked out after the verdict is written and on the same connection, so it sees the change,
    // such as a removed fragment.
    return device_next_proof(transaction.connection(), *device, call.now,
                             call.online_rate_days ? call.online_rate_days() : 0);
  });
  if (!due) {
    return std::unexpected(std::move(due.error()));
  }
  // The challenge ends only once its outcome is stored.
  entry->second.pending.reset();
  // An empty value means no proof is due; with pending cleared too, the next fragment confirmed by
  // this session can start a schedule again.
  entry->second.next_due = *due;
  return VwbRequestOutcome{};
}

} // namespace kestrum
