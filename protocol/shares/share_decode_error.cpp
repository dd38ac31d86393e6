#include "protocol/shares/share_decode_error.hpp"

namespace kestrum::protocol {

std::string_view error_text(ShareDecodeError error) noexcept {
  switch (error) {
  case ShareDecodeError::NotThisType:
    return "the frame's type is not one of the seven share message types";
  case ShareDecodeError::InvalidText:
    return "a text field is not UTF-8 or contains U+FFFD";
  case ShareDecodeError::Malformed:
    return "a control byte, bad quoting, a wrong number of tokens, an unrecognised search "
           "word or operator";
  case ShareDecodeError::TooFewSearchTokens:
    return "a search of fewer than three tokens";
  case ShareDecodeError::MissingFilenameContains:
    return "a search without the words \"FILENAME\" and \"CONTAINS\" in a row";
  case ShareDecodeError::InvalidNumber:
    return "a number field that is not plain decimal digits or is out of range";
  case ShareDecodeError::UnrecognizedMediaType:
    return "a 10300 content type that names no media type";
  case ShareDecodeError::Mp3MediaType:
    return "a 10300 content type whose only recognised word is \"mp3\"";
  }
  return "unknown share decode error";
}

std::string_view error_debug(ShareDecodeError error) noexcept {
  switch (error) {
  case ShareDecodeError::NotThisType:
    return "NotThisType";
  case ShareDecodeError::InvalidText:
    return "InvalidText";
  case ShareDecodeError::Malformed:
    return "Malformed";
  case ShareDecodeError::TooFewSearchTokens:
    return "TooFewSearchTokens";
  case ShareDecodeError::MissingFilenameContains:
    return "MissingFilenameContains";
  case ShareDecodeError::InvalidNumber:
    return "InvalidNumber";
  case ShareDecodeError::UnrecognizedMediaType:
    return "UnrecognizedMediaType";
  case ShareDecodeError::Mp3MediaType:
    return "Mp3MediaType";
  }
  return "ShareDecodeError(?)";
}

} // namespace kestrum::protocol
