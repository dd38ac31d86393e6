#pragma once

// The shared steps of the message builders (message_builders.hpp, message_replies.hpp):
// the template of a key as it stands, the key rendered with its arguments, and the two
// encodings of a text for the wire:
//   lossy payload     the text in the session's encoding, "?" for what CP932 lacks
//   strict payload    none when a character cannot be represented
// Pure; thread-safe.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "texts/protocol_text.hpp"

namespace kestrum {

[[nodiscard]] std::string fixed_text(ProtocolTextKey key, ProtocolLanguage language);
[[nodiscard]] std::string message_text(ProtocolTextKey key, ProtocolLanguage language,
                                       std::initializer_list<TextArg> args);
[[nodiscard]] std::string lossy_payload(std::string_view text, bool utf8);
[[nodiscard]] std::optional<std::string> strict_payload(std::string_view text, bool utf8);

} // namespace kestrum
