#include "observability/operation_log_text.hpp"

#include "core/utc_millis.hpp"

namespace kestrum {

std::string bounded_log_text(std::string_view text) {
  if (text.size() <= kBoundedLogTextBytes) {
    return std::string(text);
  }
  std::size_t end = kBoundedLogTextBytes;
  // The byte at `end` is the first one dropped; while it continues a character, that
  // character would be split, so it goes as a whole.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
    --end;
  }
  return std::string(text.substr(0, end));
}

std::int64_t unix_millis_of(std::chrono::system_clock::time_point time) noexcept {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::optional<std::string> utc_date_of(std::chrono::system_clock::time_point time) {
  const std::int64_t millis = unix_millis_of(time);
  if (millis < 0) {
    return std::nullopt;
  }
  auto text = format_utc_millis(millis);
  if (!text) {
    return std::nullopt;
  }
  text->resize(10);
  return text;
}

} // namespace kestrum
