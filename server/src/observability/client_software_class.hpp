#pragma once

// The client family a client-software text names, for the one reply line whose layout
// differs by family (the whois reply's shared-size line): the text is lower-cased
// (ASCII), every character outside U+0020..U+007E becomes a space, the ends are
// trimmed, and the first seven bytes decide. The whole text is looked at, whatever its
// length; the word must open it ("xnapchan" and "Nap Chan" are Other).
//
// Pure and thread-safe; nothing is cached.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum {

enum class ClientSoftwareClass : std::uint8_t {
  Napchan = 0, // begins with "napchan"
  Tessilo = 1, // begins with "tessilo"
  Other = 2,   // anything else, texts shorter than 7 bytes included
};

[[nodiscard]] ClientSoftwareClass classify_client_software(std::string_view client);

// One byte per character of the UTF-8 `text`: the character itself when it lies in
// U+0020..U+007E, a space otherwise (a malformed byte counts as one character).
[[nodiscard]] std::string map_to_printable_ascii(std::string_view text);

} // namespace kestrum
