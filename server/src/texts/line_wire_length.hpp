#pragma once

// Length checks of multi-line texts that are sent to clients one line per message (the
// message of the day and its kind): the one rule by which the settings routes show a
// text's largest line and the import refuses a text with a line no client could receive.
//
// A line's wire length is the larger of its CP932 and UTF-8 lengths, since the line may
// go to sessions of either encoding; a line CP932 cannot hold is measured in UTF-8
// alone. Lines are cut at "\n" and a "\r" ending a line is dropped, as the lines are
// sent; a last line without a line feed counts, an empty text has no lines. Lines that
// begin with ";" are comments, never sent, and so never measured (an empty line is not
// a comment: it is sent, and measures 0), but they are counted in line numbers. Pure and
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum {

// The wire length of one line; none only when neither encoding can write it.
[[nodiscard]] std::optional<std::size_t> line_wire_length(std::string_view line);

struct OverlongLine {
  std::uint64_t line_number = 0; // from 1, comment lines counted
  std::size_t wire_length = 0;

  friend bool operator==(const OverlongLine&, const OverlongLine&) = default;
};

// The first measured line longer than `limit` bytes, or none when every line fits.
[[nodiscard]] std::optional<OverlongLine> first_overlong_line(std::string_view text,
                                                             std::size_t limit);

// The largest wire length of the measured lines; none when no line was measured (no
// line, only comments, or lines neither encoding can write).
[[nodiscard]] std::optional<std::size_t> longest_line_wire_length(std::string_view text);

} // namespace kestrum
