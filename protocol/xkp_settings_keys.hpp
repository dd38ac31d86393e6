#pragma once

// The text forms of the extension settings query: the key list a client asks with, and
// the packing of the answer lines into reply payloads.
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

// The payloads that carry `lines` in order: a line joins the current payload after a
// line feed while the payload, the line feed and the line stay within `limit` bytes;
// otherwise it starts the next payload. A line longer than `limit` travels alone.
[[nodiscard]] std::vector<std::string> pack_xkp_settings_lines(const std::vector<std::string>& lines,
                                                               std::size_t limit);

} // namespace kestrum::protocol
