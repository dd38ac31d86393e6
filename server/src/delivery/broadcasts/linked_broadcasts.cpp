/*
 * Delivers a wallop or announcement that arrived over a link to the local sessions that accept
 * that kind. The payload is decoded, split into sender and message, recorded, and then sent
 * through the same frame, delivery and report helpers as local broadcasts. Problems with one
 * recipient are reported and do not stop the others.
 */
#include "delivery/broadcasts/linked_broadcasts.hpp"

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "delivery/broadcasts/broadcast_events.hpp"
#include "encoding/space_words.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

constexpr std::string_view kDegraded = "OPENNAP_LINKED_PRIVILEGED_COMMAND_DEGRADED";

void degraded(std::string_view error_id, std::uint16_t message_type) {
  DiagnosticLine(kDegraded).field("error_id", error_id).field("message_type", message_type).emit();
}

} // namespace

bool linked_privileged_command(const SessionRuntime& runtime, const protocol::Frame& frame,
                               bool link_utf8) {
  const std::uint16_t type = frame.message_type;
  if ((type != wire(MessageType::Wallop) && type != wire(MessageType::Announce)) ||
      !runtime.registry) {
    return false;
  }
  const std::optional<std::string> text =
      protocol::decode_session_text(link_utf8, frame.payload.view());
  if (!text) {
    degraded("text-decoding", type);
    return false;
  }
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(*text);
  if (!parts) {
    return false;
  }
  // Both are views, so the decoded text and its parts must outlive the recipient loop.
  const std::string_view sender = parts->word;
  const std::string_view message = parts->rest;
  record_console_wallop(runtime, sender, message);
  const std::vector<SessionRecipient> recipients =
      type == wire(MessageType::Wallop) ? runtime.registry->wallop_recipients()
                                        : runtime.registry->announcement_recipients();
  // One frame per encoding, shared by every recipient of it.
  std::array<std::optional<std::expected<protocol::SharedBytes, std::string_view>>, 2> frames;
  for (const SessionRecipient& recipient : recipients) {
    const bool utf8 = recipient.identity.text_encoding == 1;
    auto& built = frames[utf8 ? 1 : 0];
    if (!built) {
      // Strict mode refuses a text the encoding cannot hold instead of altering it, so the same
      // message can reach the recipients of one encoding and be skipped for those of the other.
      built = broadcast_frame(runtime.max_payload,
                              type == wire(MessageType::Wallop) ? protocol::encode_wallop
                                                                : protocol::encode_announce,
                              sender, message, utf8, true);
    }
    if (!*built) {
      degraded(built->error(), type);
      continue;
    }
    // A new line for each recipient, tagged with the type up front; it is emitted only if the
    // offer failed.
    DiagnosticLine line(kDegraded);
    line.field("message_type", type);
    report_missed_batch(std::move(line), deliver_frame_batch(std::span(&recipient, 1), **built));
  }
  // True means the command was processed: it is also the answer when there were no recipients or
  // each one was skipped.
  return true;
}

} // namespace kestrum
