#include "texts/recipient_notice_frames.hpp"

#include "core/diagnostic_line.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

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
