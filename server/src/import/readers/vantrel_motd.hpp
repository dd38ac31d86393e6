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

} // namespace kestrum
