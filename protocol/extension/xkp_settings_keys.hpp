#pragma once

// The text forms of the extension settings query: the key list a client asks with (the
// answer lines are packed into payloads by format_setting_lines, setting_text.hpp).
//
//   request = "" / key *( SP key )     ; "" asks for the server's default list
//   key     = 1*( "a"-"z" / "0"-"9" / "_" / "." )
//   line    = key "=" value
//   payload = line *( LF line )        ; no LF after the last line
//
// Pure and thread-safe; allocation is in proportion to the input.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::protocol {

// The keys of a request, in order: none for an empty payload (the default list). Fields
// are split at single spaces; an empty field, a field with a byte outside the key
// alphabet, and a key already taken are skipped, so a payload with no valid key gives an
// empty list.
[[nodiscard]] std::optional<std::vector<std::string>>
parse_xkp_settings_keys(std::string_view payload);

} // namespace kestrum::protocol
