#include "texts/bounded_payload.hpp"

#include <algorithm>

#include "protocol/frames/session_text.hpp"

namespace kestrum {

std::optional<std::string> compose_bounded_payload(const PayloadWrap& wrap, std::string_view body,
                                                   bool utf8, std::size_t max_payload) {
  const std::string prefix = protocol::encode_session_text(utf8, wrap.prefix);
  const std::string suffix = protocol::encode_session_text(utf8, wrap.suffix);
  if (prefix.size() > max_payload || suffix.size() > max_payload - prefix.size()) {
    return std::nullopt;
  }
  const std::size_t room = max_payload - prefix.size() - suffix.size();
  std::size_t n = std::min(room, body.size());
  if (n < body.size() && protocol::decode_session_text(utf8, body).has_value()) {
    // Valid text: step back to a character boundary. For valid text this removes at
    // most three bytes (one character's tail), and n = 0 always decodes.
    while (n > 0 && !protocol::decode_session_text(utf8, body.substr(0, n)).has_value()) {
      --n;
    }
  }
  std::string payload;
  payload.reserve(prefix.size() + n + suffix.size());
  payload += prefix;
  payload += body.substr(0, n);
  payload += suffix;
  return payload;
}

std::optional<std::string> compose_bounded_text_payload(const PayloadWrap& wrap,
                                                        std::string_view body_text, bool utf8,
                                                        std::size_t max_payload) {
  const std::string body = protocol::encode_session_text(utf8, body_text);
  return compose_bounded_payload(wrap, body, utf8, max_payload);
}

} // namespace kestrum
