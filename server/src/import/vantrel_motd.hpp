#pragma once

// The earlier server's message of the day ("motd"): CP932 lines, each ended by CR LF
// except the last line of the file, with no other CR and no NUL. The text is the
// decoded lines, each followed by one LF. Pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

struct MotdLineFault {
  std::uint64_t line = 0;  // from 1
  std::string_view reason; // "is not CP932", "has LF without CR", "has CR without LF", "has a NUL character"
  friend bool operator==(const MotdLineFault&, const MotdLineFault&) = default;
};

[[nodiscard]] std::expected<std::string, MotdLineFault> read_vantrel_motd(std::string_view bytes);

// The bytes a line takes when sent: the larger of its CP932 and UTF-8 lengths, each
// counted only where that encoding can hold the line; none when neither can.
[[nodiscard]] std::optional<std::size_t> sent_text_length(std::string_view line);

// The first line of a decoded MOTD that is sent (lines end at LF, a CR before it is not
// part of the line, a last line without LF counts; lines starting ";" are comments and
// never sent) and is longer than `limit` when sent; none when every line fits.
struct OverlongMotdLine {
  std::uint64_t line = 0; // from 1
  std::size_t length = 0;
  friend bool operator==(const OverlongMotdLine&, const OverlongMotdLine&) = default;
};
[[nodiscard]] std::optional<OverlongMotdLine> first_overlong_motd_line(std::string_view text,
                                                                       std::size_t limit);

} // namespace kestrum
