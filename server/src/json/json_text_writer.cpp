#include "json/json_text_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "encoding/word_loads.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

constexpr std::uint64_t kEveryByte = 0x0101010101010101;
constexpr std::uint64_t kEveryHighBit = 0x8080808080808080;

// Whether a byte of `word` is below `limit` (at most 0x80); bytes of 0x80 and above never
// are. Exact as a yes or no, not in which byte.
constexpr bool has_byte_below(std::uint64_t word, std::uint8_t limit) {
  return ((word - kEveryByte * limit) & ~word & kEveryHighBit) != 0;
}

constexpr bool has_byte(std::uint64_t word, char byte) {
  return has_byte_below(word ^ (kEveryByte * static_cast<unsigned char>(byte)), 1);
}

// Whether one of the eight bytes needs an escape: a control byte, the quote or the
// backslash. Most text has none, so the writer steps over it a word at a time.
constexpr bool word_needs_escape(std::uint64_t word) {
  return has_byte_below(word, 0x20) || has_byte(word, '"') || has_byte(word, '\\');
}

// The layout of the shortest digits `digits` (no sign, no leading zero) of a value
// d.ddd x 10^(point - 1): the decimal point falls after `point` digits.
void append_laid_out(std::string& out, std::string_view digits, int point) {
  const int length = static_cast<int>(digits.size());
  const int exponent = point - length; // value = digits x 10^exponent
  if (exponent >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    std::array<char, 8> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), point - 1);
    out.append(buffer.data(), result.ptr);
  }
}

} // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0; // start of the bytes not yet copied
  std::size_t i = 0;
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  while (i < text.size()) {
    // A word without a byte to escape is skipped whole; a word with one is read byte by
    // byte. A tail shorter than a word is checked as the text's last word (bytes already
    // passed read again), so only a text shorter than a word is read byte by byte whole.
    std::size_t end = text.size();
    if (text.size() >= kWord) {
      const std::size_t at = std::min(i, text.size() - kWord);
      const auto word = encoding::load_le<std::uint64_t>(text.data() + at);
      if (!word_needs_escape(word)) {
        i = at + kWord;
        continue;
      }
      end = at + kWord;
    }
    for (; i < end; ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0x20 && byte != '"' && byte != '\\') {
        continue;
      }
      out.append(text, run, i - run);
      run = i + 1;
      switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0x0F];
        break;
      }
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

void append_json_string_or_null(std::string& out, std::optional<std::string_view> text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

void append_json_unsigned(std::string& out, std::uint64_t value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

void append_json_signed(std::string& out, std::int64_t value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += format_json_double(value);
}

std::string format_json_double(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  std::string out;
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0.0) {
    out += "0.0";
    return out;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e(+|-)XX.
  std::array<char, 40> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  const std::string_view scientific(buffer.data(),
                                    static_cast<std::size_t>(result.ptr - buffer.data()));
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (const char c : scientific.substr(0, e)) {
    if (c != '.') {
      digits += c;
    }
  }
  std::string_view exponent_text = scientific.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') {
    exponent_text.remove_prefix(1);
  }
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // to_chars never writes trailing zeros in the shortest form except for a single "0"
  // digit, which cannot occur for a non-zero value.
  append_laid_out(out, digits, exponent + 1);
  return out;
}

} // namespace kestrum
