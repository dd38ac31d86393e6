#include "json/json_words.hpp"

#include <algorithm>

namespace kestrum {
namespace {

using Kind = JsonReadError::Kind;

std::expected<std::size_t, JsonReadError> find_word(std::string_view word,
                                                    std::span<const std::string_view> words) {
  const auto it = std::find(words.begin(), words.end(), word);
  if (it == words.end()) {
    return std::unexpected(JsonReadError::unknown_variant(word, words));
  }
  return static_cast<std::size_t>(it - words.begin());
}

// The word of the string whose opening quote is the next byte, as its index in `words`;
// an unknown word is an error at the reader's position.
std::expected<std::size_t, JsonReadError>
read_string_word(JsonTextReader& in, std::span<const std::string_view> words) {
  in.eat();
  auto word = in.parse_string_body();
  if (!word) {
    return std::unexpected(std::move(word.error()));
  }
  auto index = find_word(*word, words);
  if (!index) {
    return std::unexpected(in.positioned(std::move(index.error())));
  }
  return index;
}

bool starts_value(unsigned char byte) {
  return byte == 'n' || byte == 't' || byte == 'f' || byte == '-' || byte == '[' || byte == '{' ||
         (byte >= '0' && byte <= '9');
}

} // namespace

std::expected<std::size_t, JsonReadError> read_json_word(JsonTextReader& in,
                                                         std::span<const std::string_view> words) {
  const std::optional<unsigned char> next = in.peek_token();
  if (!next) {
    return std::unexpected(in.error_at_next(Kind::EofWhileParsingValue));
  }
  if (*next == '"') {
    return read_string_word(in, words);
  }
  if (*next != '{') {
    return std::unexpected(in.error_at_next(Kind::ExpectedValue));
  }

  // {"word": null}
  if (!in.enter_nesting()) {
    return std::unexpected(in.error_at_next(Kind::RecursionLimitExceeded));
  }
  in.eat();
  const std::optional<unsigned char> key_start = in.peek_token();
  if (!key_start) {
    return std::unexpected(in.error_at_next(Kind::EofWhileParsingValue));
  }
  if (*key_start != '"') {
    // "{}" has no word; "{1:null}" breaks the grammar of keys.
    return std::unexpected(
        in.error_at_next(starts_value(*key_start) ? Kind::KeyMustBeAString : Kind::ExpectedValue));
  }
  const auto index = read_string_word(in, words);
  if (!index) {
    return index;
  }
  const std::optional<unsigned char> colon = in.peek_token();
  if (!colon) {
    return std::unexpected(in.error_at_next(Kind::EofWhileParsingObject));
  }
  if (*colon != ':') {
    return std::unexpected(in.error_at_next(Kind::ExpectedColon));
  }
  in.eat();
  const std::optional<unsigned char> value = in.peek_token();
  if (!value) {
    return std::unexpected(in.error_at_next(Kind::EofWhileParsingValue));
  }
  // The value under the word is the word's own: its errors stand under the word.
  if (*value != 'n') {
    return std::unexpected(std::move(in.invalid_type_here("unit").under_key(words[*index])));
  }
  in.eat();
  if (auto null = in.parse_ident("ull"); !null) {
    return std::unexpected(std::move(null.error().under_key(words[*index])));
  }
  const std::optional<unsigned char> end = in.peek_token();
  if (!end) {
    return std::unexpected(in.error_here(Kind::EofWhileParsingObject));
  }
  if (*end != '}') {
    // A second key: only one word may be given.
    return std::unexpected(in.error_here(Kind::ExpectedValue));
  }
  in.eat();
  in.leave_nesting();
  return index;
}

std::expected<std::size_t, JsonReadError> read_json_word(const JsonValue& in,
                                                         std::span<const std::string_view> words) {
  if (const std::string* word = in.if_string()) {
    return find_word(*word, words);
  }
  const JsonValue::Object* object = in.if_object();
  if (object == nullptr) {
    return std::unexpected(JsonReadError::invalid_type(json_found_value(in), "string or map"));
  }
  if (object->size() != 1) {
    return std::unexpected(JsonReadError::invalid_value(json_found_map(), "map with a single key"));
  }
  const auto& [word, value] = *object->begin();
  auto index = find_word(word, words);
  if (!index) {
    return index;
  }
  if (!value.is_null()) {
    return std::unexpected(
        std::move(JsonReadError::invalid_type(json_found_value(value), "unit").under_key(word)));
  }
  return index;
}

} // namespace kestrum
