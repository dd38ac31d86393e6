#pragma once

// The short names the text tests write their tables with: `TextKey::RECONNECT` for a catalogue
// key, `ja` and `en` for the two protocol languages.

#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

using TextKey = ProtocolTextKey;

inline constexpr ProtocolLanguage ja = ProtocolLanguage::Japanese;
inline constexpr ProtocolLanguage en = ProtocolLanguage::English;

} // namespace kestrum
