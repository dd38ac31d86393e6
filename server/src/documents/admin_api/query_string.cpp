#include "documents/admin_api/query_string.hpp"

#include <limits>

#include "encoding/hex_digits.hpp"
#include "encoding/utf8.hpp"

namespace kestrum::admin_api {
namespace {

std::string decode_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    if (c == '%' && i + 2 < text.size()) {
      const int high = encoding::hex_digit_value(text[i + 1]);
      const int low = encoding::hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += c;
  }
  return encoding::decode_utf8_lossy(bytes);
}

} // namespace

std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
    if (pair.empty()) {
      continue;
    }
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      pairs.emplace_back(decode_component(pair), std::string());
    } else {
      pairs.emplace_back(decode_component(pair.substr(0, equals)),
                         decode_component(pair.substr(equals + 1)));
    }
  }
  return pairs;
}

std::expected<void, JsonReadError> QueryDocumentLayout::read(std::string_view query,
                                                             void* document) const {
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& [key, value] : decode_form_pairs(query)) {
    std::size_t index = 0;
    while (index < fields_.size() && fields_[index].key != key) {
      ++index;
    }
    if (index == fields_.size()) {
      continue;
    }
    if (seen[index]) {
      return std::unexpected(JsonReadError::duplicate_field(fields_[index].key));
    }
    seen[index] = true;
    if (std::optional<std::string> failure = fields_[index].read(value, document)) {
      return std::unexpected(
          std::move(JsonReadError::custom(std::move(*failure)).under_key(fields_[index].key)));
    }
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].required && !seen[i]) {
      return std::unexpected(JsonReadError::missing_field(fields_[i].key));
    }
  }
  return {};
}

namespace query_detail {

std::optional<std::string> read_u16(std::string_view text, std::uint16_t& out) {
  if (text.empty()) {
    return "cannot parse integer from empty string";
  }
  std::string_view digits = text;
  if (digits.front() == '+' && digits.size() > 1) {
    digits.remove_prefix(1);
  }
  // Digit by digit, as the overflow is met: "70000x" is too large before it is invalid.
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (!encoding::is_decimal_digit(c)) {
      return "invalid digit found in string";
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > std::numeric_limits<std::uint16_t>::max()) {
      return "number too large to fit in target type";
    }
  }
  out = static_cast<std::uint16_t>(value);
  return std::nullopt;
}

std::optional<std::string> read_bool(std::string_view text, bool& out) {
  if (text == "true") {
    out = true;
    return std::nullopt;
  }
  if (text == "false") {
    out = false;
    return std::nullopt;
  }
  return "provided string was not `true` or `false`";
}

} // namespace query_detail

RequestRefusal query_refusal(const JsonReadError& error) {
  return RequestRefusal{400, "Failed to deserialize query string: " + error_text_with_path(error)};
}

} // namespace kestrum::admin_api
