#pragma once

// Wallops (627, Wallop) and announcements (628, Announcement): an operator's text to every
// operator, an administrator's text to every user, one frame straight into each
// recipient's outbox, then the whole text relayed to the linked servers.
//
//              recipients                              event name
//   wallop     wallop_recipients (WALLOP notices on)   OPENNAP_CLIENT_WALLOP_DEGRADED
//   announce   announcement_recipients (ANNOUNCE on)   OPENNAP_CLIENT_ANNOUNCEMENT_DEGRADED
//
// The sender is one the executor has admitted at its row's level (dispatch/level_gate.hpp).
// The text is the whole payload, decoded lossily in the sender's encoding. A sender that
// is gone gets nothing; an empty text does nothing. Otherwise the text,
// "<nick> text", is recorded as an "admin.action" operation event, and for each
// recipient (the sender too when it qualifies) the frame "nick text" is written in the
// recipient's encoding (built once per encoding and shared): the nick strictly (else
// "error_id=sender-encoding", skipped), the text lossily and cut on a character boundary to what
// fits after the nick (nothing fits: "error_id=payload-too-large", skipped). Each frame goes
// through deliver_frame_batch; a recipient it could not reach gives the counters line
// ("attempted=.. enqueued=.. stale=.. queue_full=.. closed=.."). Then the whole, uncut
// text goes to the linked servers through the installed link hook as the same message
// type with the payload "nick text". The sender gets no answer.
//
// Never waits on a recipient; the relay is the only wait. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_record.hpp"
#include "runtime/session_event_handler.hpp"

namespace kestrum {

// What offering one frame to a list of recipients came to.
struct FrameBatchCounts {
  std::uint64_t attempted = 0;
  std::uint64_t enqueued = 0;
  std::uint64_t stale = 0;      // no live outbox
  std::uint64_t queue_full = 0; // the queue or its byte budget refused it
  std::uint64_t closed = 0;     // the outbox is closed

  friend bool operator==(const FrameBatchCounts&, const FrameBatchCounts&) = default;
};

// Offers `frame` to each recipient's outbox within its byte budget, never waiting; a
// refused offer raises the recipient's close signal.
[[nodiscard]] FrameBatchCounts deliver_frame_batch(std::span<const SessionRecipient> recipients,
                                                   const protocol::SharedBytes& frame);

// The line builder of a broadcast: protocol::encode_wallop (627) or
// protocol::encode_announce (628), "sender text".
using BroadcastLine = protocol::Frame (*)(std::string_view sender, std::string_view text);

// The frame `line` builds from the nick and text in one encoding, the text cut on a character
// boundary to what fits after the nick: the nick is written strictly, the text lossily
// or, with `strict_text`, strictly. Else the error id: "sender-encoding",
// "text-encoding", "payload-too-large" (nothing of the text fits) or "frame-encoding".
[[nodiscard]] std::expected<protocol::SharedBytes, std::string_view>
broadcast_frame(std::size_t max_payload, BroadcastLine line, std::string_view nick,
                std::string_view text, bool utf8, bool strict_text);

// Writes `line` with the five counters (attempted, enqueued, stale, queue_full, closed)
// when the batch missed a recipient; nothing when every offer was taken.
void report_missed_batch(DiagnosticLine line, const FrameBatchCounts& counts);

// The longest prefix of `text` (at most `limit` bytes) that decodes strictly in the
// session encoding; bytes that do not decode as a whole are cut at `limit` alone.
[[nodiscard]] std::size_t longest_decodable_prefix(std::string_view text, std::size_t limit,
                                                   bool utf8);

[[nodiscard]] SessionEventHandler run_wallop_event;
[[nodiscard]] SessionEventHandler run_announcement_event;

} // namespace kestrum
