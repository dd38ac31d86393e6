#pragma once

// The listing of settings variables: one "name=value" line per setting, gathered into
// chunks that each fit one message.
//
// Text grammar:
//   line  = name "=" value
//   value = decimal                        ; small numbers and integers ("-" if negative)
//         / text                           ; unchanged
//         / "none" / "exempt" / "unknown"  ; the marks
//   chunk = line *( LF line )              ; at most `limit` bytes, unless a single line
//                                          ; is longer by itself
//
// Pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kestrum::protocol {

// A value with no number or text of its own.
enum class SettingMark : std::uint8_t { None, Exempt, Unknown };

// The value of one listed setting: a small number, an integer, a text or a mark.
using SettingValue = std::variant<std::uint8_t, std::int64_t, std::string, SettingMark>;

struct NamedSetting {
  std::string name;
  SettingValue value;
};

[[nodiscard]] std::string format_setting_value(const SettingValue& value);

// The settings' lines in order, gathered into chunks of at most `limit` bytes (lines
// joined by one line feed). A line that would carry a non-empty chunk past the limit
// starts a new chunk; a line longer than the limit is a chunk of its own. No settings
// give no chunks.
[[nodiscard]] std::vector<std::string> format_setting_lines(std::span<const NamedSetting> settings,
                                                            std::size_t limit);

} // namespace kestrum::protocol
