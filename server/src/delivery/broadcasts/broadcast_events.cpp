/*
 * Sends one user's text to a filtered set of local sessions, then to the linked servers. The two
 * event handlers differ only in the constant rule they hand to run_broadcast_event, which checks
 * the event, records the text, builds at most one frame per encoding and offers it to one
 * recipient at a time. The frame, delivery and report helpers keep no state between calls, so
 * other callers can combine them with their own recipients and diagnostic line.
 */
#include "delivery/broadcasts/broadcast_events.hpp"

#include <algorithm>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"

namespace kestrum {
namespace {

// What sets a wallop apart from an announcement.
struct BroadcastRule {
  // A member pointer lets the rule be built without a registry; the query runs on the runtime's
  // registry for each event, so the recipient list is fresh.
  std::vector<SessionRecipient> (SessionRegistry::*recipients)() const = nullptr;
  std::uint16_t message_type = 0;
  BroadcastLine line = nullptr;
  std::string_view event_name;
};

constexpr std::string_view kWallopDegraded = "OPENNAP_CLIENT_WALLOP_DEGRADED";
constexpr std::string_view kAnnouncementDegraded = "OPENNAP_CLIENT_ANNOUNCEMENT_DEGRADED";

void emit_broadcast_degraded(std::string_view event_name, std::string_view error_id) {
  DiagnosticLine(event_name).field("error_id", error_id).emit();
}

// The event is taken by value and lives in the coroutine frame; runtime and rule are references
// and must stay valid until the coroutine finishes, including while the relay is suspended.
boost::asio::awaitable<EventCompletion>
run_broadcast_event(const SessionRuntime& runtime, SessionEvent event, const BroadcastRule& rule) {
  const protocol::Frame* frame = event_frame(event);
  if (frame == nullptr || !event.session || !runtime.registry) {
    co_return complete_with_frames(event, {});
  }
  const SessionSummary summary = runtime.registry->session_summary(*event.session);
  if (!summary.found()) {
    co_return complete_with_frames(event, {});
  }
  const std::string text = protocol::decode_session_text_lossy(event.utf8, frame->payload.view());
  if (text.empty()) {
    co_return complete_with_frames(event, {});
  }
  // Recorded before the recipients are looked up, so the record exists even when nobody qualifies
  // or no frame can be built.
  record_console_wallop(runtime, summary.name, text);
  const std::vector<SessionRecipient> recipients = ((*runtime.registry).*rule.recipients)();
  // The frame depends only on the recipient's encoding: built once for each of the two,
  // and shared by every recipient of that encoding.
  std::optional<std::expected<protocol::SharedBytes, std::string_view>> frames[2];
  for (const SessionRecipient& recipient : recipients) {
    const bool utf8 = recipient.identity.text_encoding == 1;
    // Two layers of state: an empty optional means not tried yet, while the expected inside holds
    // the frame or the error. Failures are kept too, so three recipients sharing an encoding that
    // cannot hold the nick cause one build and three diagnostic lines.
    auto& built = frames[utf8 ? 1 : 0];
    if (!built) {
      built = broadcast_frame(runtime.max_payload, rule.line, summary.name, text, utf8,
                              false);
    }
    if (!*built) {
      emit_broadcast_degraded(rule.event_name, built->error());
      continue;
    }
    // A batch of one makes the counters describe a single recipient: a missed one gives its own
    // line with attempted=1.
    report_missed_batch(DiagnosticLine(rule.event_name),
                        deliver_frame_batch(std::span(&recipient, 1), **built));
  }
  // Nothing is sent to the requester; the relay is the event's last step.
  send_reply_frames(event, {});
  // Without a hook the relay is skipped and the event still completes. The relayed string is built
  // from the full text, because a frame may hold a shortened text in one recipient's encoding.
  if (const std::shared_ptr<LinkHook> hook = user_update_hook(runtime)) {
    std::string relayed = summary.name + " " + text;
    co_await hook->broadcast_privileged_to_links(rule.message_type, std::move(relayed));
  }
  co_return EventCompletion::Completed;
}

} // namespace

std::expected<protocol::SharedBytes, std::string_view>
broadcast_frame(std::size_t max_payload, BroadcastLine line, std::string_view nick,
                std::string_view text, bool utf8, bool strict_text) {
  const auto sender = protocol::encode_session_text_strict(utf8, nick);
  if (!sender) {
    return std::unexpected(std::string_view("sender-encoding"));
  }
  std::string body;
  if (strict_text) {
    auto strict = protocol::encode_session_text_strict(utf8, text);
    if (!strict) {
      return std::unexpected(std::string_view("text-encoding"));
    }
    body = std::move(*strict);
  } else {
    body = protocol::encode_session_text(utf8, text);
  }
  // The extra byte is the space after the nick. With max_payload 20 and a nick of 5 encoded bytes,
  // used is 6 and the budget 14. With max_payload 5 the comparison gives 0, where a plain unsigned
  // subtraction would wrap to a huge budget.
  const std::size_t used = sender->size() + 1;
  const std::size_t budget = max_payload > used ? max_payload - used : 0;
  const std::size_t cut = longest_decodable_prefix(body, budget, utf8);
  // An empty body also ends here, so an empty text gives the same error as a nick that leaves no
  // room.
  if (cut == 0) {
    return std::unexpected(std::string_view("payload-too-large"));
  }
  auto frame = protocol::encode_frame(line(*sender, std::string_view(body).substr(0, cut)), max_payload);
  if (!frame) {
    return std::unexpected(std::string_view("frame-encoding"));
  }
  return std::move(*frame);
}

void report_missed_batch(DiagnosticLine line, const FrameBatchCounts& counts) {
  // deliver_frame_batch puts each attempt in exactly one of the four outcome counters, so three
  // zeros here mean that enqueued equals attempted.
  if (counts.stale == 0 && counts.queue_full == 0 && counts.closed == 0) {
    return;
  }
  line.field("attempted", counts.attempted)
      .field("enqueued", counts.enqueued)
      .field("stale", counts.stale)
      .field("queue_full", counts.queue_full)
      .field("closed", counts.closed)
      .emit();
}

FrameBatchCounts deliver_frame_batch(std::span<const SessionRecipient> recipients,
                                     const protocol::SharedBytes& frame) {
  FrameBatchCounts counts;
  for (const SessionRecipient& recipient : recipients) {
    ++counts.attempted;
    // A missing flag counts as not alive. Stale recipients are skipped before the outbox is
    // touched, and their close signal is not raised.
    if (!recipient.alive || !recipient.alive->load(std::memory_order_acquire)) {
      ++counts.stale;
      continue;
    }
    OutboxMessage message;
    message.frames.push_back(frame);
    const OutboxSendResult sent = try_send_within_byte_budget(recipient.outbox, std::move(message));
    // The continue in the Sent case moves on to the next recipient, while break only leaves the
    // switch and reaches the raise below. Turning that continue into a break would ask healthy
    // sessions to close.
    switch (sent.status) {
    case OutboxSendStatus::Sent:
      ++counts.enqueued;
      continue;
    case OutboxSendStatus::Full:
      ++counts.queue_full;
      break;
    case OutboxSendStatus::Closed:
      ++counts.closed;
      break;
    }
    // An overloaded outbox asks its session to close.
    (void)recipient.control.raise();
  }
  return counts;
}

std::size_t longest_decodable_prefix(std::string_view text, std::size_t limit, bool utf8) {
  const std::size_t n = std::min(limit, text.size());
  // If the whole text does not decode, backing off could throw away everything up to the first bad
  // byte, so the plain limit is used.
  if (!protocol::decode_session_text(utf8, text)) {
    return n;
  }
  // Backs off one byte at a time until the cut no longer splits a character. For "aé" in UTF-8 (3
  // bytes) and a limit of 2, length 2 ends inside the é and fails, and length 1 is returned.
  for (std::size_t length = n; length > 0; --length) {
    if (protocol::decode_session_text(utf8, text.substr(0, length))) {
      return length;
    }
  }
  return 0;
}

boost::asio::awaitable<EventCompletion>
run_wallop_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  // Static storage keeps the rule alive for the coroutine that holds a reference to it. The
  // message type is used for the relay and the line builder for local frames, so both must name
  // the same kind of message.
  static const BroadcastRule wallop{&SessionRegistry::wallop_recipients,
                                    protocol::wire(protocol::MessageType::Wallop),
                                    protocol::encode_wallop, kWallopDegraded};
  co_return co_await run_broadcast_event(runtime, std::move(event), wallop);
}

boost::asio::awaitable<EventCompletion> run_announcement_event(const SessionRuntime& runtime,
                                                               HandlerSlotScope* /*slot*/,
                                                               SessionEvent event) {
  static const BroadcastRule announcement{&SessionRegistry::announcement_recipients,
                                          protocol::wire(protocol::MessageType::Announce),
                                          protocol::encode_announce, kAnnouncementDegraded};
  co_return co_await run_broadcast_event(runtime, std::move(event), announcement);
}

} // namespace kestrum
