#pragma once

// Enumeration words: an enumeration read and written as one word of a fixed list.
//
// Declaring one: list the words in the order of the enumerators, whose values must be
// 0, 1, 2, ... in that order:
//
//   enum class ProtocolLocale : std::uint8_t { Japanese, English };
//   template <>
//   struct JsonWords<ProtocolLocale> {
//     static constexpr std::array<std::string_view, 2> words{"ja-JP", "en"};
//   };
//
// JsonCodec<ProtocolLocale> then exists. Reading accepts
//   "word"              a string equal to a word byte for byte (no case folding, no trim)
//   {"word": null}      an object whose only key is a word and whose value is null
// An unknown word is the unknown-variant error listing every word in order; a value
// other than null under the word is the type error expecting "unit", with the word as
// the last step of its path. From a value tree
// an object with no key or several keys is the value error "invalid value: map,
// expected map with a single key", and any other node the type error expecting
// "string or map"; from text both are the syntax error "expected value". Writing gives
// the word as a JSON string.

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json_codec.hpp"

namespace kestrum {

template <class E>
struct JsonWords; // specialise per enumeration: static constexpr std::array<std::string_view, N>
                  // words

template <class E>
concept JsonWordEnum = std::is_enum_v<E> && requires {
  { JsonWords<E>::words.size() } -> std::convertible_to<std::size_t>;
};

// The index of the word read, in `words`.
[[nodiscard]] std::expected<std::size_t, JsonReadError>
read_json_word(JsonTextReader& in, std::span<const std::string_view> words);
[[nodiscard]] std::expected<std::size_t, JsonReadError>
read_json_word(const JsonValue& in, std::span<const std::string_view> words);

template <JsonWordEnum E>
struct JsonCodec<E> {
  static JsonResult read(JsonTextReader& in, E& out) {
    return assign(read_json_word(in, words()), out);
  }
  static JsonResult read(const JsonValue& in, E& out) {
    return assign(read_json_word(in, words()), out);
  }
  static void write(std::string& out, E value) { append_json_string(out, word(value)); }
  static JsonValue to_value(E value) { return JsonValue(word(value)); }

  static std::string_view word(E value) {
    return JsonWords<E>::words.at(static_cast<std::size_t>(value));
  }

private:
  static std::span<const std::string_view> words() { return JsonWords<E>::words; }
  static JsonResult assign(std::expected<std::size_t, JsonReadError> index, E& out) {
    if (!index) {
      return std::unexpected(std::move(index.error()));
    }
    out = static_cast<E>(*index);
    return {};
  }
};

} // namespace kestrum
