#include "session/share_holder_proof.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/rand.h>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/extension/xkp_hash.hpp"
#include "session/session_backup.hpp"
#include "session/session_frame_writer.hpp"
#include "session/session_share_hashes.hpp"
#include "session/session_waits.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/runtime/share_root_requests.hpp"
#include "shares/runtime/share_session_handle.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// Two independent 64-bit draws: the piece and the seed of the file choice.
struct HolderProofDraw {
  std::uint64_t piece = 0;
  std::uint64_t file_seed = 0;
};

std::optional<HolderProofDraw> draw_holder_proof() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::nullopt;
  }
  HolderProofDraw draw;
  std::memcpy(&draw.piece, bytes.data(), sizeof(draw.piece));
  std::memcpy(&draw.file_seed, bytes.data() + sizeof(draw.piece), sizeof(draw.file_seed));
  return draw;
}

void log_holder_proof_degraded(const OpenNapSession& session, std::string_view error_id) {
  session_line("KESTRUM_XKP_HASH_DEGRADED", session).field("error_id", error_id).emit();
}

std::uint64_t elapsed_millis(std::chrono::nanoseconds elapsed) noexcept {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// A root and size the session can be challenged on, or none (logged when a share error
// is the reason).
boost::asio::awaitable<std::expected<std::optional<SharePickedRoot>, SessionStep>>
find_initial_proof_root(OpenNapSession& session, std::uint64_t seed) {
  ShareSessionHandle* shares = share_state_if_storage_healthy(session);
  if (shares == nullptr) {
    co_return std::optional<SharePickedRoot>();
  }
  boost::asio::awaitable<std::expected<std::optional<SharePickedRoot>, ShareError>> pick =
      pick_rooted_share(shares->runtime(), *session.share_session_key, seed);
  auto picked = co_await await_while_serving(session, std::move(pick));
  if (!picked) {
    co_return std::unexpected(picked.error());
  }
  if (!*picked) {
    log_holder_proof_degraded(session, share_error_id(picked->error()));
    co_return std::optional<SharePickedRoot>();
  }
  co_return std::move(**picked);
}

// Whether the share runtime took `root` off at least one of the session's files; a share
// error is logged and counts as nothing removed.
boost::asio::awaitable<std::expected<bool, SessionStep>> remove_failed_root(OpenNapSession& session,
                                                                           const protocol::XkpHash& root) {
  ShareSessionHandle* shares = share_state_if_storage_healthy(session);
  if (shares == nullptr) {
    co_return false;
  }
  boost::asio::awaitable<std::expected<bool, ShareError>> removal =
      remove_share_root(shares->runtime(), *session.share_session_key, root);
  auto removed = co_await await_while_serving(session, std::move(removal));
  if (!removed) {
    co_return std::unexpected(removed.error());
  }
  if (!*removed) {
    log_holder_proof_degraded(session, share_error_id(removed->error()));
    co_return false;
  }
  co_return **removed;
}

// A failed proof takes the root off the session's files; the verdict says what came of it.
boost::asio::awaitable<HolderProofReport> report_failed_proof(OpenNapSession& session,
                                                              HashProofRecord outcome) {
  auto removed = co_await remove_failed_root(session, outcome.root);
  if (!removed) {
    co_return HolderProofReport{removed.error(), HolderProofVerdict::NothingRemoved};
  }
  if (!*removed) {
    co_return HolderProofReport{SessionStep::Continue, HolderProofVerdict::NothingRemoved};
  }
  session.failed_proof_roots.insert(outcome.root);
  record_hash_proof_failed(session, outcome);
  const auto reason = static_cast<std::uint16_t>(outcome.outcome);
  const std::vector<std::string> lines{protocol::format_removed_line(reason, outcome.root)};
  const SessionStep sent = co_await send_xkp_hash_lines(session, lines);
  co_return HolderProofReport{sent, outcome.outcome == HashProofOutcome::Mismatch
                                        ? HolderProofVerdict::Mismatch
                                        : HolderProofVerdict::Missing};
}

} // namespace

boost::asio::awaitable<SessionStep> start_holder_proof(OpenNapSession& session, HolderProofKind kind) {
  using ProofTimer = HolderProofState::Clock;
  const std::optional<HolderProofDraw> draw = draw_holder_proof();
  if (!draw) {
    log_holder_proof_degraded(session, "holder-proof-random");
    session.holder_proof.advance(kind, ProofTimer::now());
    co_return SessionStep::Continue;
  }
  std::optional<SharePickedRoot> found;
  if (kind == HolderProofKind::Initial) {
    auto initial = co_await find_initial_proof_root(session, draw->file_seed);
    if (!initial) {
      co_return initial.error();
    }
    found = *initial;
  } else if (takes_part_in_backup(session)) {
    // A periodic proof proves what the backup registry names: a file the session holds
    // for the exchange, or one a parked registration waits for.
    auto checked = co_await check_backup_holder(session);
    if (!checked) {
      co_return checked.error();
    }
    if (*checked) {
      const std::uint64_t capped =
          std::min<std::uint64_t>((*checked)->size, std::numeric_limits<std::int64_t>::max());
      found = SharePickedRoot{(*checked)->root, static_cast<std::int64_t>(capped)};
    }
  }
  const ProofTimer::time_point now = ProofTimer::now();
  if (!found) {
    session.holder_proof.advance(kind, now);
    co_return SessionStep::Continue;
  }
  const auto size = static_cast<std::uint64_t>(found->size);
  const std::uint64_t piece = session.holder_proof.begin(kind, found->root, size, draw->piece, now);
  auto frame = protocol::encode_frame(wire(MessageType::XkpHolderChallenge),
                                      protocol::format_challenge_line(found->root, piece),
                                      static_cast<std::size_t>(session.max_payload()));
  if (!frame) {
    co_return close_code(SessionError::rejected(ProtocolRejection::Framing));
  }
  co_return co_await write_session_frames(session.output, frame->view());
}

boost::asio::awaitable<HolderProofReport> prove_share_holder(OpenNapSession& session,
                                                             HashProofRecord outcome) {
  session_line("KESTRUM_XKP_HASH_PROOF", session)
      .field("result", hash_proof_outcome_word(outcome.outcome))
      .field("root", protocol::xkp_hash_to_hex(outcome.root).substr(0, 16))
      .field("piece", outcome.piece)
      .field("elapsed_ms", elapsed_millis(outcome.elapsed))
      .emit();
  HolderProofReport report;
  if (outcome.outcome != HashProofOutcome::Ok) {
    report = co_await report_failed_proof(session, outcome);
    if (report.step != SessionStep::Continue) {
      co_return report;
    }
  }
  if (takes_part_in_backup(session)) {
    report.step = co_await record_backup_holder_proof(session, outcome.root, report.verdict);
  }
  co_return report;
}

HolderProofTick poll_holder_proof_timer(OpenNapSession& session) {
  using ProofTimer = HolderProofState::Clock;
  HolderProofTick tick = session.holder_proof.poll(ProofTimer::now());
  if (tick.kind == HolderProofTick::Kind::Idle) {
    if (const std::optional<ProofTimer::time_point> wake_at = session.holder_proof.next_wake();
        wake_at && *wake_at != ProofTimer::time_point::max()) {
      session.wake->arm_deadline(*wake_at);
    }
  }
  return tick;
}

boost::asio::awaitable<SessionStep> serve_holder_proof_tick(OpenNapSession& session, HolderProofTick tick) {
  switch (tick.kind) {
  case HolderProofTick::Kind::TimedOut: {
    const HolderProofReport report = co_await prove_share_holder(session, *tick.timed_out);
    co_return report.step;
  }
  case HolderProofTick::Kind::BeginInitial:
    co_return co_await start_holder_proof(session, HolderProofKind::Initial);
  case HolderProofTick::Kind::BeginPeriodic:
    co_return co_await start_holder_proof(session, HolderProofKind::Periodic);
  case HolderProofTick::Kind::Idle:
    break;
  }
  co_return SessionStep::Continue;
}

} // namespace kestrum
