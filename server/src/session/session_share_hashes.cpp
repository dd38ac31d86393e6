/*
 * Turns share-hash requests into queue entries, lets tasks of the share runtime wait for the
 * spool, and writes the answers once they are in. A request pushes one entry on the session's
 * pending-reply or pending-work queue; when a task was spawned for it, the entry holds the
 * receiving end of a one-shot whose sender the task owns. The ready checks move an arrived answer
 * into the entry without waiting, and must have returned true before that entry is answered.
 * Attach entries rely on position: the writer's status bytes, the waiting roots and the results
 * still at code 0 run in the same order.
 */
#include "session/session_share_hashes.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "async/one_shot.hpp"
#include "core/asio_ip_address.hpp"
#include "core/diagnostic_line.hpp"
#include "protocol/extension/extension_text.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "session/session_backup.hpp"
#include "session/session_frame_writer.hpp"
#include "shares/runtime/share_services.hpp"
#include "shares/runtime/share_session.hpp"
#include "shares/runtime/share_spool.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

constexpr std::uint16_t kHashLineType = protocol::wire(protocol::MessageType::XkpHashLine);
constexpr std::uint16_t kRejectFailedProof = 4;
constexpr std::uint16_t kRejectWriter = 2;

void log_hash_degraded(const OpenNapSession& session, std::string_view error_id) {
  session_line("KESTRUM_XKP_HASH_DEGRADED", session).field("error_id", error_id).emit();
}

// Waits until the spool has written what was spooled before, then answers the attach
// statuses the writer left in `slot`.
boost::asio::awaitable<void> await_root_attach(std::shared_ptr<ShareSpool> spool,
                                               SharedAnswerSlot<ShareRootUpdateAnswer> slot,
                                               OneShotSender<XkpAttachAnswer> sender) {
  // The target is taken before the wait, so writes spooled later by others do not prolong it.
  const std::uint64_t target = spool_flush_target(spool);
  const std::optional<std::string_view> failed = co_await wait_spool_flushed(spool, target);
  if (failed) {
    (void)sender.send(XkpAttachAnswer(std::unexpected(std::string(*failed))));
    co_return;
  }
  // The slot is read only after the flush succeeded. An empty slot or another kind of answer is
  // sent as nullopt, not as an error: the entries are then rejected without a log line, while a
  // failed flush carries its id to the log.
  std::optional<ShareRootUpdateAnswer> answer = slot->take();
  const auto* statuses =
      answer ? std::get_if<std::vector<ShareRootAttachStatus>>(&*answer) : nullptr;
  if (statuses == nullptr) {
    (void)sender.send(XkpAttachAnswer(std::nullopt));
    co_return;
  }
  // One byte for each status, in the writer's order; share_reply_lines matches them to the entries
  // by position alone.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(statuses->size());
  for (const ShareRootAttachStatus status : *statuses) {
    bytes.push_back(static_cast<std::uint8_t>(status));
  }
  (void)sender.send(XkpAttachAnswer(std::move(bytes)));
}

// The counts are read only after the wait, so they cover what was spooled before this request. A
// failed flush sends its error id and the counts are not read.
boost::asio::awaitable<void> await_share_done(std::shared_ptr<ShareSpool> spool,
                                              OneShotSender<ShareDoneResult> sender) {
  const std::uint64_t target = spool_flush_target(spool);
  const std::optional<std::string_view> failed = co_await wait_spool_flushed(spool, target);
  if (failed) {
    (void)sender.send(ShareDoneResult(std::unexpected(std::string(*failed))));
    co_return;
  }
  (void)sender.send(ShareDoneResult(read_spool_claim_result(*spool)));
}

// Takes the value of `receiver` into `out` once it is there; a sender gone unsent gives
// `dropped`.
template <class T>
bool take_when_ready(std::optional<OneShotReceiver<T>>& receiver, std::optional<T>& out, T dropped) {
  // An answer already taken stays as it is, so asking again about the same entry is harmless.
  if (out) {
    return true;
  }
  if (!receiver) {
    out.emplace(std::move(dropped));
    return true;
  }
  std::optional<T> value;
  switch (receiver->try_take(value)) {
  case OneShotState::Pending:
    return false;
  case OneShotState::Value:
    out.emplace(std::move(*value));
    break;
  case OneShotState::Dropped:
    out.emplace(std::move(dropped));
    break;
  }
  // The one-shot is spent once it gave a value or was dropped; from here on `out` alone says that
  // the entry is ready.
  receiver.reset();
  return true;
}

// Maps a writer's status byte to the reject code sent to the client, where 0 means accepted.
// Status 2 becomes code 3, while 1 and any value not known here become code 2, so an unexpected
// byte can never accept a root.
std::uint16_t reject_code_of_status(std::uint8_t status) noexcept {
  switch (status) {
  case 0:
    return 0;
  case 2:
    return 3;
  default:
    return kRejectWriter;
  }
}

} // namespace

ShareSessionHandle* share_state_if_storage_healthy(const OpenNapSession& session) {
  ShareSession* state = session.share_session.get();
  if (state == nullptr || state->storage_unavailable_mark() || !session.share_session_key) {
    return nullptr;
  }
  // Health is asked anew on each call, so a writer that failed after login refuses later requests.
  // The pointer returned is borrowed from the session's share state.
  ShareSessionHandle* shares = state->shares();
  if (shares == nullptr || shares->runtime().shared.health->failure()) {
    return nullptr;
  }
  return shares;
}

// Builds three lists in one pass: `results` has every entry, `waiting_roots` and `items` only
// those the writer must judge. For A, B, C with A among the failed proofs, the result codes are 4,
// 0, 0 and the other two lists hold B, C, so the writer's first byte belongs to B. Leaving one
// list out of step would credit a status to the wrong root.
void submit_share_hashes(OpenNapSession& session, std::vector<protocol::AttachEntry> entries) {
  PendingShareReply entry;
  entry.results.reserve(entries.size());
  std::vector<ShareRootItem> items;
  for (protocol::AttachEntry& attach : entries) {
    if (session.failed_proof_roots.contains(attach.root)) {
      entry.results.push_back(XkpHashResult{kRejectFailedProof, std::move(attach.name)});
      continue;
    }
    // The name is copied here because the item below moves it away; code 0 marks the entry as
    // waiting for the writer.
    entry.results.push_back(XkpHashResult{0, attach.name});
    entry.waiting_roots.push_back(attach.root);
    // A size above the signed 64-bit maximum would turn negative in the cast, so it is capped at
    // 9223372036854775807 first.
    const std::uint64_t capped =
        std::min<std::uint64_t>(attach.size, std::numeric_limits<std::int64_t>::max());
    items.push_back(ShareRootItem{std::move(attach.name), static_cast<std::int64_t>(capped), attach.root});
  }
  ShareSessionHandle* shares = items.empty() ? nullptr : share_state_if_storage_healthy(session);
  if (shares != nullptr) {
    std::shared_ptr<ShareSpool> spool = shares->spool();
    auto slot = spool_root_attach(spool, std::move(items));
    // A refused submission leaves the entry without a receiver, so it counts as ready with no
    // answer and its waiting roots get code 2.
    if (!slot) {
      log_hash_degraded(session, share_error_id(slot.error()));
    } else {
      auto [sender, receiver] = make_one_shot<XkpAttachAnswer>();
      // The bell is attached and the receiver stored before the task is spawned, so even an answer
      // that comes at once can wake the session.
      receiver.attach(session.wake->bell());
      entry.reply.emplace(std::move(receiver));
      auto task = [spool, answer = std::move(*slot), sender = std::move(sender)](
                      boost::asio::any_io_executor) mutable -> boost::asio::awaitable<void> {
        return await_root_attach(std::move(spool), std::move(answer), std::move(sender));
      };
      // A task that cannot start drops its sender: the entries get no answer.
      (void)spawn_share_task(shares->runtime(), "xkp-root-attach", std::move(task));
    }
  }
  // Queued even when every entry was already rejected or no share is available: the client's
  // replies keep the order of its requests.
  session.pending_replies.push_back(std::move(entry));
}

// The code must not be 0: share_reply_lines would take the entry for one still waiting on the
// writer and, with no bytes there, reject it with code 2.
void queue_share_reply_code(OpenNapSession& session, std::uint16_t code) {
  PendingShareReply entry;
  entry.results.push_back(XkpHashResult{code, std::nullopt});
  session.pending_replies.push_back(std::move(entry));
}

void start_share_done(OpenNapSession& session) {
  PendingShareWork work;
  ShareSessionHandle* shares = share_state_if_storage_healthy(session);
  if (shares == nullptr) {
    // With the result set and no receiver, the entry is ready at the first look, yet still waits
    // its turn in the queue.
    work.result.emplace(std::unexpected(std::string("share-unavailable")));
  } else {
    auto [sender, receiver] = make_one_shot<ShareDoneResult>();
    receiver.attach(session.wake->bell());
    work.done.emplace(std::move(receiver));
    auto task = [spool = shares->spool(), sender = std::move(sender)](
                    boost::asio::any_io_executor) mutable -> boost::asio::awaitable<void> {
      return await_share_done(std::move(spool), std::move(sender));
    };
    (void)spawn_share_task(shares->runtime(), "xkp-share-done", std::move(task));
  }
  session.pending_work.push_back(std::move(work));
}

bool share_reply_ready(PendingShareReply& entry) {
  return take_when_ready(entry.reply, entry.answer, XkpAttachAnswer(std::nullopt));
}

// A sender dropped unsent becomes an error result, so `result` is set whenever this returns true;
// look_logged_in dereferences it on that promise.
bool share_work_ready(PendingShareWork& entry) {
  return take_when_ready(entry.done, entry.result,
                         ShareDoneResult(std::unexpected(std::string("share-writer-task-failed"))));
}

std::vector<std::string> share_reply_lines(const OpenNapSession& session, PendingShareReply entry,
                                           std::vector<protocol::XkpHash>* accepted) {
  // Counted before the loop below overwrites the codes, since code 0 means "waiting" up to there
  // and "accepted" after it.
  const std::size_t waiting = static_cast<std::size_t>(std::ranges::count_if(
      entry.results, [](const XkpHashResult& result) { return result.reject_code == 0; }));
  const std::vector<std::uint8_t>* bytes = nullptr;
  // The bytes are used only when their number equals the waiting entries, which keeps the indexing
  // below in range: two waiting entries and one byte reject both with code 2.
  if (entry.answer && !*entry.answer) {
    log_hash_degraded(session, entry.answer->error());
  } else if (entry.answer && entry.answer->value() && entry.answer->value()->size() == waiting) {
    bytes = &*entry.answer->value();
  }
  std::vector<std::string> lines;
  std::size_t next_byte = 0;
  for (XkpHashResult& result : entry.results) {
    std::optional<std::size_t> slot;
    if (result.reject_code == 0) {
      // The position is kept before `next_byte` moves on, because it also indexes `waiting_roots`.
      // With codes 4, 0, 0 and bytes 0, 2, the second entry takes byte 0 and is accepted with the
      // first waiting root, the third takes byte 2 and gets code 3; two lines result. Entries
      // rejected earlier consume no byte.
      slot = next_byte;
      result.reject_code = bytes != nullptr ? reject_code_of_status((*bytes)[next_byte++]) : kRejectWriter;
    }
    if (result.reject_code == 0) {
      if (accepted != nullptr && slot && *slot < entry.waiting_roots.size()) {
        accepted->push_back(entry.waiting_roots[*slot]);
      }
      continue; // accepted: no line
    }
    lines.push_back(result.detail ? protocol::format_reject_line(result.reject_code, *result.detail)
                                  : protocol::format_reject_line(result.reject_code));
  }
  return lines;
}

// `lines` is borrowed across the write, so the caller must keep it alive until the coroutine ends.
boost::asio::awaitable<SessionStep> send_xkp_hash_lines(OpenNapSession& session,
                                                        const std::vector<std::string>& lines) {
  if (lines.empty()) {
    co_return SessionStep::Continue;
  }
  std::string block;
  for (const std::string& line : lines) {
    auto frame = protocol::encode_frame(kHashLineType, line, static_cast<std::size_t>(session.max_payload()));
    if (!frame) {
      co_return close_code(SessionError::rejected(ProtocolRejection::Framing));
    }
    block.append(frame->view());
  }
  co_return co_await write_session_frames(session.output, block);
}

boost::asio::awaitable<SessionStep> answer_share_reply(OpenNapSession& session,
                                                       PendingShareReply entry) {
  std::vector<protocol::XkpHash> accepted;
  const std::vector<std::string> lines = share_reply_lines(session, std::move(entry), &accepted);
  const SessionStep sent = co_await send_xkp_hash_lines(session, lines);
  // A failed write ends here, before the accepted roots reach the backup exchange or a challenge
  // is scheduled; a reply with rejects only ends here as well.
  if (sent != SessionStep::Continue || accepted.empty()) {
    co_return sent;
  }
  if (takes_part_in_backup(session)) {
    // Files the backup exchange already keeps as shared objects gain this device as holder.
    const SessionStep attached = co_await attach_backup_holder(session, std::move(accepted));
    if (attached != SessionStep::Continue) {
      co_return attached;
    }
  }
  // The client now claims to hold these files: it is challenged on one of them.
  session.holder_proof.schedule_after_attach(HolderProofState::Clock::now());
  co_return SessionStep::Continue;
}

// A failed share-done is an ordinary answer and the session goes on; only a frame that cannot be
// encoded or a failed write gives a close code.
boost::asio::awaitable<SessionStep> answer_share_done(OpenNapSession& session, ShareDoneResult result) {
  std::string payload;
  std::uint16_t type = wire(MessageType::XkpShareDoneAnswer);
  if (result) {
    payload = protocol::format_number_pair(result->files, result->bytes);
  } else {
    session_line("KESTRUM_XKP_SHARE_DONE_FAILED", session).field("error_id", result.error()).emit();
    type = wire(MessageType::XkpShareDoneFailed);
    payload = "1";
  }
  auto frame = protocol::encode_frame(type, payload, static_cast<std::size_t>(session.max_payload()));
  if (!frame) {
    co_return close_code(SessionError::rejected(ProtocolRejection::Framing));
  }
  co_return co_await write_session_frames(session.output, frame->view());
}

void record_hash_proof_failed(const OpenNapSession& session, const HashProofRecord& record) {
  if (!session.services.operation_events || !session.identity) {
    return;
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(record.elapsed).count();
  // A negative duration is recorded as 0; cast to unsigned, -1 would become a huge number.
  const std::uint64_t elapsed_ms = millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
  const std::string root = protocol::xkp_hash_to_hex(record.root).substr(0, 16);
  record_operation_event(session.services.operation_events,
                         TransferHashProofFailed{session.identity->name,
                                                 ip_address_of(session.peer_address.address()),
                                                 root, record.piece, elapsed_ms,
                                                 std::string(hash_proof_outcome_word(record.outcome))});
}

} // namespace kestrum
