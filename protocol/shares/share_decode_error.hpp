#pragma once

// ShareDecodeError: why a share-family message (publish, withdraw, search, browse) was
// refused. It has its own header because both the share decoder and the search parser
// return it; include "protocol/shares/share.hpp" or "protocol/shares/search_query.hpp" to use it.

#include <cstdint>
#include <string_view>

namespace kestrum::protocol {

// A plain one-byte code; the numbers are fixed.
enum class ShareDecodeError : std::uint8_t {
  NotThisType = 0,             // the frame's type is not one of the seven share types
  InvalidText = 1,             // a text field is not UTF-8 or holds U+FFFD
  Malformed = 2,               // control byte, bad quoting, token count, unknown word
  TooFewSearchTokens = 3,      // a search of fewer than three tokens
  MissingFilenameContains = 4, // a search without "FILENAME" "CONTAINS" in a row
  InvalidNumber = 5,           // not plain decimal digits, or out of range
  UnrecognizedMediaType = 6,   // a generic share's content type names no media type
  Mp3MediaType = 7,            // a generic share's content type only says "mp3"
};

// Fixed display text, a lower-case sentence.
[[nodiscard]] std::string_view error_text(ShareDecodeError error) noexcept;
// Debug form: the variant name.
[[nodiscard]] std::string_view error_debug(ShareDecodeError error) noexcept;

} // namespace kestrum::protocol
