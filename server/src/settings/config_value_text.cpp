/*
 * Turns value texts into flags and bounded numbers, reporting every refusal as InvalidValue.
 */
#include "settings/config_value_text.hpp"

#include <string>

#include "core/text_trim.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/unsigned_decimal.hpp"

namespace kestrum {

std::expected<bool, ConfigVarSetError> parse_config_bool(std::string_view text) {
  text = trim_white_space(text);
  // The size test keeps a lone quote from counting as both ends. A quoted "on" has 4 characters
  // and keeps the 2 from index 1. Blanks inside the quotes are not trimmed, so they make the word
  // unknown.
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  const std::string word = encoding::ascii_lowercase(text);
  if (word == "1" || word == "on" || word == "true") {
    return true;
  }
  if (word == "0" || word == "off" || word == "false") {
    return false;
  }
  return std::unexpected(ConfigVarSetError::InvalidValue);
}

std::expected<std::uint64_t, ConfigVarSetError> parse_config_unsigned(std::string_view text,
                                                                      std::uint64_t max) {
  const auto value = encoding::parse_unsigned_decimal(trim_white_space(text), max);
  if (!value) {
    return std::unexpected(ConfigVarSetError::InvalidValue);
  }
  return *value;
}

} // namespace kestrum
