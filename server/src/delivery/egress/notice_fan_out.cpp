#include "delivery/egress/notice_fan_out.hpp"

#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_outbox.hpp"

namespace kestrum {

std::expected<DeliveryCounts, protocol::FrameCodecError>
fan_out_notice(std::span<const SessionRecipient> terminals, std::string_view text,
               std::size_t max_payload) {
  DeliveryCounts counts;
  for (const bool utf8 : {false, true}) {
    const auto uses_encoding = [utf8](const SessionRecipient& terminal) {
      return (terminal.identity.text_encoding != 0) == utf8;
    };
    std::optional<protocol::SharedBytes> frame;
    for (const SessionRecipient& terminal : terminals) {
      if (!uses_encoding(terminal)) {
        continue;
      }
      if (!frame) {
        auto encoded =
            protocol::encode_error_message(protocol::encode_session_text(utf8, text), max_payload);
        if (!encoded) {
          return std::unexpected(encoded.error());
        }
        frame = std::move(*encoded);
        ++counts.frames_built;
      }
      ++counts.attempted;
      OutboxMessage message;
      message.frames.push_back(*frame);
      switch (try_send_within_byte_budget(terminal.outbox, std::move(message)).status) {
      case OutboxSendStatus::Sent: ++counts.queued; break;
      case OutboxSendStatus::Full:
        ++counts.full;
        terminal.control.raise();
        break;
      case OutboxSendStatus::Closed:
        ++counts.closed;
        terminal.control.raise();
        break;
      }
    }
  }
  return counts;
}

} // namespace kestrum
