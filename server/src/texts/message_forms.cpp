/*
 * Turns a protocol text key into an owned string, with or without arguments, and encodes a
 * finished text for a session, either substituting or refusing characters that cannot be carried.
 */
#include "texts/message_forms.hpp"

#include <utility>

#include "protocol/frames/session_text.hpp"

namespace kestrum {

std::string fixed_text(ProtocolTextKey key, ProtocolLanguage language) {
  return std::string(lookup_protocol_text(key, language).text());
}

std::string message_text(ProtocolTextKey key, ProtocolLanguage language,
                         std::initializer_list<TextArg> args) {
  return render_protocol_text(key, language, args);
}

std::string lossy_payload(std::string_view text, bool utf8) {
  return protocol::encode_session_text(utf8, text);
}

std::optional<std::string> strict_payload(std::string_view text, bool utf8) {
  auto bytes = protocol::encode_session_text_strict(utf8, text);
  if (!bytes) {
    return std::nullopt;
  }
  // The optional is local, so its string can be moved out.
  return std::move(*bytes);
}

} // namespace kestrum
