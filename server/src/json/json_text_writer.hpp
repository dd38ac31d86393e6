#pragma once

// The token writers of compact JSON text, shared by the value tree and every document.
//
//   string   '"' { unescaped | escape } '"'
//            escape: \" \\ \b \t \n \f \r, and \u00XX (lower-case hex) for every other
//            byte below 0x20; everything else, the solidus, DEL and all non-ASCII
//            bytes included, is copied as it is.
//   integer  ["-"] digits, no leading zeros, no plus sign
//   double   the shortest decimal digits that read back to the same value, laid out as
//              0.0 / -0.0                    zero
//              D...D.0                       whole values below 1e16
//              D.DDD, 0.000DDD               values from 1e-5 up to 1e16
//              D[.DDD]e[-]X                  everything else
//            NaN and the infinities are written as null.
//
// Pure functions; they append to the caller's string and never fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

void append_json_string(std::string& out, std::string_view text);
// The text as a JSON string, or null when there is none.
void append_json_string_or_null(std::string& out, std::optional<std::string_view> text);
void append_json_unsigned(std::string& out, std::uint64_t value);
void append_json_signed(std::string& out, std::int64_t value);
void append_json_double(std::string& out, double value);

// The double as the writer lays it out; "NaN", "inf" and "-inf" for the values the
// writer turns into null (error texts name them so).
[[nodiscard]] std::string format_json_double(double value);

} // namespace kestrum
