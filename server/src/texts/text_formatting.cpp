/*
 * Turns numbers, words and durations into text for protocol lines. The two grouping functions
 * share one digit loop and differ only in the separator, while a duration picks one of three
 * language templates by its size.
 */
#include "texts/text_formatting.hpp"

#include <fmt/format.h>

#include "core/text_trim.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

[[nodiscard]] std::string group_digits(std::uint64_t value, char separator) {
  const fmt::format_int digits(value);
  const std::string_view text(digits.data(), digits.size());
  std::string grouped;
  grouped.reserve(text.size() + text.size() / 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A separator goes before digit i when the digits left, i included, are a multiple of three:
    // 1234567 gets one at i = 1 (6 left) and i = 4 (3 left). The i != 0 test keeps 123456 from
    // starting with one.
    if (i != 0 && (text.size() - i) % 3 == 0) {
      grouped += separator;
    }
    grouped += text[i];
  }
  return grouped;
}

} // namespace

std::string format_decimal(std::uint64_t value) {
  return fmt::format_int(value).str();
}

std::string format_with_thousands_separators(std::uint64_t value) {
  return group_digits(value, '.');
}

std::string format_with_thousands_commas(std::uint64_t value) {
  return group_digits(value, ',');
}

std::string quote_protocol_word(std::string_view text) {
  // Tested before the space check, so text made only of spaces becomes an empty quoted word, not
  // quoted blanks.
  if (trim_white_space(text).empty()) {
    return "\"\"";
  }
  if (text.find(' ') != std::string_view::npos) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
  }
  return std::string(text);
}

std::string format_duration(ProtocolLanguage language, std::uint64_t seconds) {
  // 90061 gives 1 day, 1 hour, 1 minute and 1 second. These objects own the digits that c_str()
  // points to, so they must outlive the render call.
  const auto days = fmt::format_int(seconds / 86400);
  const auto hours = fmt::format_int(seconds % 86400 / 3600);
  const auto minutes = fmt::format_int(seconds % 3600 / 60);
  const auto secs = fmt::format_int(seconds % 60);
  if (seconds >= 86400) {
    return render_protocol_text(ProtocolTextKey::BAN_DURATION_DAYS, language,
                                {{"days", days.c_str()},
                                 {"hours", hours.c_str()},
                                 {"minutes", minutes.c_str()},
                                 {"seconds", secs.c_str()}});
  }
  if (seconds % 86400 >= 3600) {
    return render_protocol_text(
        ProtocolTextKey::BAN_DURATION_HOURS, language,
        {{"hours", hours.c_str()}, {"minutes", minutes.c_str()}, {"seconds", secs.c_str()}});
  }
  return render_protocol_text(ProtocolTextKey::BAN_DURATION_MINUTES, language,
                              {{"minutes", minutes.c_str()}, {"seconds", secs.c_str()}});
}

} // namespace kestrum
