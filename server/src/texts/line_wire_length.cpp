#include "texts/line_wire_length.hpp"

#include <algorithm>

#include "encoding/utf8.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {
namespace {

// Calls `visit(number, line)` for each line that is not a comment, until it answers
// false.
template <class Visit>
void for_each_measured_line(std::string_view text, Visit&& visit) {
  std::uint64_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    ++number;
    if (!line.empty() && line.front() == ';') {
      continue;
    }
    if (!visit(number, line)) {
      return;
    }
  }
}

} // namespace

std::optional<std::size_t> line_wire_length(std::string_view line) {
  // The UTF-8 form is the text itself, when it is well-formed.
  const auto cp932 = protocol::encode_session_text_strict(false, line);
  const std::optional<std::size_t> utf8 =
      encoding::is_valid_utf8(line) ? std::optional<std::size_t>(line.size()) : std::nullopt;
  if (cp932 && utf8) {
    return std::max(cp932->size(), *utf8);
  }
  if (cp932) {
    return cp932->size();
  }
  return utf8;
}

std::optional<OverlongLine> first_overlong_line(std::string_view text, std::size_t limit) {
  std::optional<OverlongLine> found;
  for_each_measured_line(text, [&](std::uint64_t number, std::string_view line) {
    const auto length = line_wire_length(line);
    if (length && *length > limit) {
      found = OverlongLine{number, *length};
      return false;
    }
    return true;
  });
  return found;
}

std::optional<std::size_t> longest_line_wire_length(std::string_view text) {
  std::optional<std::size_t> longest;
  for_each_measured_line(text, [&](std::uint64_t, std::string_view line) {
    if (const auto length = line_wire_length(line)) {
      longest = std::max(longest.value_or(0), *length);
    }
    return true;
  });
  return longest;
}

} // namespace kestrum
