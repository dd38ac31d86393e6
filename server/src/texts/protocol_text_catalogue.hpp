#pragma once

// The built-in protocol text catalogue: for every key a section name and a variable
// name (the address of the text in a protocol language file) and one template in each
// protocol language. The catalogue is constant data of the program and is never
// written; texts for users go through lookup_protocol_text and render_protocol_text
// (protocol_text.hpp), which prefer an installed override.
//
// Every function here is constant-time, allocates nothing and returns a view of static
// data that is never freed. A key outside the catalogue (protocol_text_key_count and
// beyond) cannot come from the enum's enumerators; passing one (a cast of a wrong
// number) is a broken invariant and throws std::logic_error.

#include "texts/protocol_text_keys.hpp"

#include <cstdint>
#include <string_view>

namespace kestrum {

enum class ProtocolLanguage : std::uint8_t {
  Japanese = 0, // the default
  English = 1,
};

// The built-in template of `key` in `language`. A language byte other than English is
// read as Japanese. Templates may be empty (English of INVITE_ALIAS), begin or end with
// spaces, and hold tabs and line feeds; they carry no terminator.
[[nodiscard]] std::string_view builtin_protocol_text(ProtocolTextKey key,
                                                     ProtocolLanguage language);

// The section of `key` in a language file, e.g. "Main", "Channels", "Mail".
[[nodiscard]] std::string_view protocol_text_section(ProtocolTextKey key);

// The variable name of `key`, e.g. "SERVER_CHANOP"; unique over the whole catalogue.
[[nodiscard]] std::string_view protocol_text_variable(ProtocolTextKey key);

} // namespace kestrum
