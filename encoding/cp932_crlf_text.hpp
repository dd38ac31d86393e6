#pragma once

// CP932 text with CR LF line ends (as the earlier server and Windows tools write it)
// turned into the internal form: UTF-8 with one LF after every line.
//
// Byte grammar accepted:
//   text = *( line CR LF ) [ line ]     ; the last line may lack its ending
//   line = *( any byte but CR, LF and NUL ), valid CP932 as a whole
// A CR LF at the very end starts no further, empty line; an empty input is empty text.
//
// Decoding stops at the first damaged line, and the error names its kind and its
// number (from 1, counting the lines examined, the failing one included); nothing of
// the output is returned with an error. Within a line a stray CR is reported before a
// NUL, and both before invalid CP932. Pure and thread-safe.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrum::encoding {

struct Cp932TextError {
  enum class Kind : std::uint8_t {
    InvalidCp932 = 0,   // the line is not valid CP932
    BareLineFeed = 1,   // a line feed without the carriage return before it
    StrayCarriageReturn = 2, // a carriage return that is not part of a CR LF ending
    Nul = 3,            // a NUL byte
  };

  Kind kind = Kind::InvalidCp932;
  std::uint64_t line = 0;

  friend bool operator==(const Cp932TextError&, const Cp932TextError&) = default;
};

// "line L is not valid CP932", "line L ends with a bare line feed", "line L contains a
// carriage return", "line L contains a NUL character".
[[nodiscard]] std::string error_text(const Cp932TextError& error);

[[nodiscard]] std::expected<std::string, Cp932TextError> decode_cp932_crlf_text(std::string_view bytes);

} // namespace kestrum::encoding
