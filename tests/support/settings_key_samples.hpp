#pragma once

// Values of a settings key (documents/settings_keys.hpp) that a test saves, from the
// key's type and range alone, so that the tests that walk every row need nothing of a
// new row but the row: a value a save takes other than the one held, a value outside
// the range that a save is refused, and either as the page's document writes it.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "documents/settings_keys.hpp"
#include "json/json_words.hpp"

namespace kestrum::key_samples {

// A value of T other than `now` that a save of a key with `range` takes; none when the
// range holds `now` alone.
template <class T>
std::optional<T> another_key_value(const KeyRange& range, const T& now) {
  if constexpr (std::is_same_v<T, bool>) {
    return !now;
  } else if constexpr (std::is_enum_v<T>) {
    for (std::uint64_t place = 0; place < JsonWords<T>::words.size(); ++place) {
      const T word = static_cast<T>(place);
      if (word != now && in_key_range(range, word)) {
        return word;
      }
    }
    return std::nullopt;
  } else if constexpr (requires { now.has_value(); }) {
    using U = typename T::value_type;
    if (now) {
      return T{}; // none: every optional key takes it
    }
    return T{static_cast<U>(std::max<std::uint64_t>(range.least, 1))};
  } else {
    if (now < std::numeric_limits<T>::max() && static_cast<std::uint64_t>(now) < range.most) {
      return static_cast<T>(now + 1);
    }
    if (now > 0 && static_cast<std::uint64_t>(now) > range.least) {
      return static_cast<T>(now - 1);
    }
    return std::nullopt;
  }
}

// A value of T outside `range` (below it, else above it); none when every value of T is
// inside.
template <class T>
std::optional<T> refused_key_value(const KeyRange& range) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::nullopt;
  } else if constexpr (std::is_enum_v<T>) {
    for (std::uint64_t place = 0; place < JsonWords<T>::words.size(); ++place) {
      if (!in_key_range(range, static_cast<T>(place))) {
        return static_cast<T>(place);
      }
    }
    return std::nullopt;
  } else if constexpr (requires { typename T::value_type; }) {
    const auto inner = refused_key_value<typename T::value_type>(range);
    return inner ? std::optional<T>(T{*inner}) : std::nullopt;
  } else {
    if (range.least > 0) {
      return static_cast<T>(range.least - 1);
    }
    if (range.most < std::numeric_limits<T>::max()) {
      return static_cast<T>(range.most + 1);
    }
    return std::nullopt;
  }
}

// The value a page's document gives as `json` (a number, true, false, null or a word);
// none for a text that is no value of T.
template <class T>
std::optional<T> key_value_from_json(std::string_view json) {
  if constexpr (std::is_same_v<T, bool>) {
    return json == "true"    ? std::optional(true)
           : json == "false" ? std::optional(false)
                             : std::nullopt;
  } else if constexpr (std::is_enum_v<T>) {
    for (std::size_t place = 0; place < JsonWords<T>::words.size(); ++place) {
      if (json == "\"" + std::string(JsonWords<T>::words[place]) + "\"") {
        return static_cast<T>(place);
      }
    }
    return std::nullopt;
  } else if constexpr (requires { typename T::value_type; }) {
    if (json == "null") {
      return T{};
    }
    const auto inner = key_value_from_json<typename T::value_type>(json);
    return inner ? std::optional<T>(T{*inner}) : std::nullopt;
  } else {
    T value{};
    const auto [end, error] = std::from_chars(json.data(), json.data() + json.size(), value);
    return error == std::errc() && end == json.data() + json.size() ? std::optional(value)
                                                                    : std::nullopt;
  }
}

// `value` as the key's JSON value in a page's document.
template <class T>
std::string key_value_json(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    return "\"" + std::string(JsonWords<T>::words.at(static_cast<std::size_t>(value))) + "\"";
  } else if constexpr (requires { value.has_value(); }) {
    return value ? key_value_json(*value) : "null";
  } else {
    return std::to_string(value);
  }
}

} // namespace kestrum::key_samples
