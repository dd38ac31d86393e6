#pragma once

// Byte-level pieces shared by the readers of the earlier server's text files.
//
// Line grammar of the strict files (config, bans, servers, channels, chmotd.*, motd):
//   file = *( line LF ) [ line ]   ; cut after each LF; nothing after a final LF is a line
//   a line that ends with LF must end with CR LF (else BareLf); the CR LF is removed;
//   then a CR left anywhere is StrayCr, and after that a NUL anywhere is Nul.
// Lines are numbered from 1, every line counted. Everything here is pure and returns
// views into the caller's bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrum {

enum class LineFault : std::uint8_t { None, BareLf, StrayCr, Nul };

struct LegacyLine {
  std::uint64_t number = 0;
  std::string_view content;       // without its CR LF; meaningful only when fault is None
  LineFault fault = LineFault::None;
};

// Walks the lines of a strict CR LF file one at a time, without allocating.
class CrlfLineReader {
public:
  explicit CrlfLineReader(std::string_view bytes) noexcept : rest_(bytes) {}
  // The next line, or none at the end. A line with a fault is still returned (its
  // fault set); the caller decides to stop there.
  [[nodiscard]] std::optional<LegacyLine> next() noexcept;

private:
  std::string_view rest_;
  std::uint64_t number_ = 0;
};

// The kind among a reader's own three that stands for `fault` (given in LineFault's
// order); none for a line without a fault.
template <class Kind>
[[nodiscard]] constexpr std::optional<Kind> line_fault_kind(LineFault fault, Kind bare_lf,
                                                            Kind stray_cr, Kind nul) noexcept {
  switch (fault) {
  case LineFault::BareLf:
    return bare_lf;
  case LineFault::StrayCr:
    return stray_cr;
  case LineFault::Nul:
    return nul;
  case LineFault::None:
    break;
  }
  return std::nullopt;
}

// Removes bytes 0x00..0x20 from both ends.
[[nodiscard]] std::string_view trim_blanks(std::string_view text) noexcept;

// The fields of one line of the users or channels file: only the space 0x20 separates;
// blanks (0x00..0x20) around the line and around unquoted fields are dropped; a field
// that opens with a double quote whose partner is followed by a blank or the end is the
// text between the quotes (`""` is an empty field). A quote that is never closed that way
// is an ordinary byte of an unquoted field. Views into `line`.
[[nodiscard]] std::vector<std::string_view> split_legacy_fields(std::string_view line);

// Four decimal octets 0..255 without leading zeros, at most fifteen characters: exactly
// the text that printing the address gives back.
[[nodiscard]] std::optional<std::array<std::uint8_t, 4>> parse_dotted_quad(std::string_view text) noexcept;

// One or more ASCII digits and nothing else, with the value at most `max`; none
// otherwise (a sign, an empty text, an overflow).
[[nodiscard]] std::optional<std::uint64_t> parse_plain_digits(std::string_view text,
                                                              std::uint64_t max) noexcept;

} // namespace kestrum
