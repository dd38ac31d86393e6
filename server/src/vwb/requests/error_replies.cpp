/*
 * Builds refusals in layers: the text, the frame around it, then the outcome holding that single
 * frame. `reject_request` sits on top and works out the tag from the refused payload itself, so a
 * handler needs only the request and a code.
 */
#include "vwb/requests/error_replies.hpp"

#include <utility>

#include "protocol/frames/message_type.hpp"
#include "vwb/requests/request_fields.hpp"

namespace kestrum {

using protocol::MessageType;

// Without a tag there is no trailing space: code 5 for type 9332 gives "5 9332", and with tag "7"
// it gives "5 9332 7".
std::string vwb_error_text(std::uint16_t code, std::uint16_t message_type,
                           std::optional<std::string_view> tag) {
  std::string text = std::to_string(code);
  text.push_back(' ');
  text.append(std::to_string(message_type));
  if (tag) {
    text.push_back(' ');
    text.append(*tag);
  }
  return text;
}

protocol::Frame vwb_frame(std::uint16_t message_type, std::string payload) {
  return protocol::Frame{message_type, protocol::SharedBytes::freeze(std::move(payload))};
}

protocol::Frame vwb_error_frame(std::uint16_t code, std::uint16_t message_type,
                                std::optional<std::string_view> tag) {
  return vwb_frame(wire(MessageType::BackupError), vwb_error_text(code, message_type, tag));
}

// Takes the type before the code, the reverse of `vwb_error_frame`; both are 16-bit integers, so a
// swapped call still compiles.
VwbRequestOutcome vwb_error_reply(std::uint16_t message_type, std::uint16_t code,
                                  std::optional<std::string_view> tag) {
  VwbRequestOutcome outcome;
  outcome.replies.push_back(vwb_error_frame(code, message_type, tag));
  return outcome;
}

VwbRequestOutcome reject_request(std::uint16_t message_type, std::string_view payload,
                                 std::uint16_t code) {
  const std::optional<std::string> tag = request_tag(message_type, payload);
  return vwb_error_reply(message_type, code,
                         tag ? std::optional<std::string_view>(*tag) : std::nullopt);
}

VwbRequestOutcome reject_request(const protocol::Frame& request, std::uint16_t code) {
  return reject_request(request.message_type, request.payload.view(), code);
}

bool refuses_with_code_4(const VwbRequestOutcome& outcome) noexcept {
  for (const protocol::Frame& frame : outcome.replies) {
    // The space in the prefix matters: "4 9332" matches, while a two-digit code such as 40 does
    // not.
    if (frame.message_type == wire(MessageType::BackupError) &&
        frame.payload.view().starts_with("4 ")) {
      return true;
    }
  }
  return false;
}

} // namespace kestrum
