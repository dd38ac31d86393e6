/*
 * Writes settings as "name=value" lines and packs them greedily, in order, into chunks; the
 * value's variant type decides how it is written.
 */
#include "protocol/extension/setting_text.hpp"

#include <fmt/format.h>

namespace kestrum::protocol {

namespace {

std::string_view mark_text(SettingMark mark) noexcept {
  switch (mark) {
  case SettingMark::None:
    return "none";
  case SettingMark::Exempt:
    return "exempt";
  case SettingMark::Unknown:
    return "unknown";
  }
  return "unknown";
}

struct ValueWriter {
  std::string operator()(std::uint8_t number) const { return fmt::format_int(number).str(); }
  std::string operator()(std::int64_t number) const { return fmt::format_int(number).str(); }
  std::string operator()(const std::string& text) const { return text; }
  std::string operator()(SettingMark mark) const { return std::string(mark_text(mark)); }
};

} // namespace

std::string format_setting_value(const SettingValue& value) {
  return std::visit(ValueWriter{}, value);
}

std::vector<std::string> format_setting_lines(std::span<const NamedSetting> settings,
                                              std::size_t limit) {
  std::vector<std::string> chunks;
  std::string chunk;
  for (const NamedSetting& setting : settings) {
    std::string line = setting.name;
    line += '=';
    line += format_setting_value(setting.value);
    // The extra 1 is the line feed that would join the line. With a limit of 10, a 6-byte chunk
    // takes a 3-byte line (6 + 1 + 3 = 10) but not a 4-byte one.
    if (!chunk.empty() && chunk.size() + 1 + line.size() > limit) {
      chunks.push_back(std::move(chunk));
      // A moved-from string has an unspecified value, so it is cleared before being filled again.
      chunk.clear();
    }
    if (!chunk.empty()) {
      chunk += '\n';
    }
    chunk += line;
  }
  if (!chunk.empty()) {
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

} // namespace kestrum::protocol
