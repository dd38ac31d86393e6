#include "import/readers/legacy_text.hpp"

#include "encoding/unsigned_decimal.hpp"

namespace kestrum {
namespace {

constexpr bool is_blank(char c) noexcept { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view trim_front(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) {
    ++i;
  }
  return text.substr(i);
}

} // namespace

std::optional<LegacyLine> CrlfLineReader::next() noexcept {
  if (rest_.empty()) {
    return std::nullopt;
  }
  LegacyLine line;
  line.number = ++number_;
  const auto lf = rest_.find('\n');
  std::string_view content;
  if (lf == std::string_view::npos) {
    content = rest_;
    rest_ = {};
  } else {
    content = rest_.substr(0, lf);
    rest_.remove_prefix(lf + 1);
    if (content.empty() || content.back() != '\r') {
      line.fault = LineFault::BareLf;
      return line;
    }
    content.remove_suffix(1);
  }
  if (content.find('\r') != std::string_view::npos) {
    line.fault = LineFault::StrayCr;
  } else if (content.find('\0') != std::string_view::npos) {
    line.fault = LineFault::Nul;
  }
  line.content = content;
  return line;
}

std::string_view trim_blanks(std::string_view text) noexcept {
  text = trim_front(text);
  while (!text.empty() && is_blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::vector<std::string_view> split_legacy_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  auto rest = trim_blanks(line);
  while (!rest.empty()) {
    if (rest.front() == '"') {
      // The closing quote is the first later quote followed by a blank or the end.
      bool quoted = false;
      for (std::size_t close = rest.find('"', 1); close != std::string_view::npos;
           close = rest.find('"', close + 1)) {
        if (close + 1 == rest.size() || is_blank(rest[close + 1])) {
          fields.push_back(rest.substr(1, close - 1));
          rest = trim_front(rest.substr(close + 1));
          quoted = true;
          break;
        }
      }
      if (quoted) {
        continue;
      }
    }
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) {
      fields.push_back(rest);
      break;
    }
    fields.push_back(trim_blanks(rest.substr(0, space)));
    rest = trim_front(rest.substr(space));
  }
  return fields;
}

std::optional<std::array<std::uint8_t, 4>> parse_dotted_quad(std::string_view text) noexcept {
  if (text.size() > 15) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 4> octets{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') {
        return std::nullopt;
      }
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text.front() == '0')) {
      return std::nullopt;
    }
    octets[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) {
    return std::nullopt;
  }
  return octets;
}

std::optional<std::uint64_t> parse_plain_digits(std::string_view text, std::uint64_t max) noexcept {
  if (text.starts_with('+')) {
    return std::nullopt;
  }
  return encoding::parse_unsigned_decimal(text, max);
}

} // namespace kestrum
