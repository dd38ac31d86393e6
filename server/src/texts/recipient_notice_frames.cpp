#include "texts/recipient_notice_frames.hpp"

#include "core/diagnostic_line.hpp"
#include "protocol/notice.hpp"
#include "protocol/session_text.hpp"

namespace kestrum {

std::optional<protocol::SharedBytes> ServiceNoticeFrame::operator()(std::string encoded) const {
  if (const auto* notice = std::get_if<NoticeTarget>(&target)) {
    return encode_sender_notice(max_payload, *notice, encoded, utf8);
  }
  return encode_notice_frame(max_payload, std::nullopt, encoded, utf8);
}

std::optional<protocol::SharedBytes>
ServiceTextNoticeFrame::operator()(std::string_view text) const {
  const std::string encoded = protocol::encode_session_text(utf8, text);
  return encode_sender_notice(max_payload, target, encoded, utf8);
}

std::optional<protocol::SharedBytes> ServerChannelLineFrame::operator()(std::string line) const {
  const auto text = protocol::encode_session_bytes_strict(line, utf8);
  if (!text) {
    DiagnosticLine("KESTRUM_CHANNEL_TEXT_DEGRADED").field("error_id", "line-encoding").emit();
    return std::nullopt;
  }
  return encode_channel_server_notice(max_payload, channel, text->view(), utf8);
}

std::optional<std::string> fitting_error_text(const RefusalTextRenderer& render,
                                              std::size_t max_payload, std::uint8_t reason) {
  auto text = render(reason);
  if (!text) {
    return std::nullopt;
  }
  for (const bool utf8 : {false, true}) {
    const std::string encoded = protocol::encode_session_text(utf8, *text);
    if (!protocol::encode_error_message(encoded, max_payload)) {
      return std::nullopt;
    }
  }
  return text;
}

} // namespace kestrum
