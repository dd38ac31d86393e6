#include "persistence/list_filters.hpp"
#include "encoding/ascii_case.hpp"

#include <fmt/format.h>

namespace kestrum {

std::vector<std::string> collect_reject_lines(std::span<const RejectCandidate> items) {
  std::vector<std::string> lines;
  for (const auto& item : items) {
    if (!item.rejected) {
      continue;
    }
    std::string line = "reject ";
    line += fmt::format_int(item.message_type).str();
    if (item.reason) {
      line += " \"";
      line += *item.reason;
      line += '"';
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

bool is_keyable_name(std::string_view name) noexcept {
  return !name.empty() && name.size() <= 32 &&
         name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

std::string name_key(std::string_view name) {
  return encoding::ascii_lowercase(name);
}

NameKeySet collect_name_keys(std::span<const std::string> names) {
  NameKeySet keys;
  for (const auto& name : names) {
    if (is_keyable_name(name)) {
      keys.insert(name_key(name));
    }
  }
  return keys;
}

} // namespace kestrum
