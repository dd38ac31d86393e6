#pragma once

// JsonValue: the in-memory JSON value tree.
//
// A node is null, a boolean, a number, a string, an array or an object. A number keeps
// the kind it was read as: Unsigned (an integer literal from 0 to 2^64-1), Signed (a
// negative integer literal down to -2^63) or Double (a literal with a fraction or an
// exponent, an integer literal outside both ranges, and "-0"). An object maps each key
// to one node; its keys are unique and kept, and iterated, in byte order, so a key
// repeated in the text keeps its last value and writing a tree lists keys in byte order.
//
// JsonValue is a plain value type: copies are deep, nothing is shared, and a tree may be
// moved between threads; concurrent reads of one tree are safe.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/json_read_error.hpp"

namespace kestrum {

class JsonValue {
public:
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Double, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;

  JsonValue() noexcept = default;
  JsonValue(std::nullptr_t) noexcept {}
  // Only a real bool: pointers and other scalars do not turn into booleans.
  template <std::same_as<bool> B>
  JsonValue(B value) : data_(value) {}
  // Non-negative integers become Unsigned, negative ones Signed, whatever the C++ type.
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonValue(T value) {
    if constexpr (std::is_signed_v<T>) {
      if (value < 0) {
        data_ = static_cast<std::int64_t>(value);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(value);
  }
  JsonValue(double value) : data_(value) {}
  JsonValue(std::string value) : data_(std::move(value)) {}
  JsonValue(std::string_view value) : data_(std::string(value)) {}
  JsonValue(const char* value) : data_(std::string(value)) {}
  JsonValue(Array value) : data_(std::move(value)) {}
  JsonValue(Object value) : data_(std::move(value)) {}

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::Null; }

  // The content when the node is of that kind, else nullptr.
  [[nodiscard]] const bool* if_bool() const noexcept { return std::get_if<bool>(&data_); }
  [[nodiscard]] const std::uint64_t* if_unsigned() const noexcept {
    return std::get_if<std::uint64_t>(&data_);
  }
  [[nodiscard]] const std::int64_t* if_signed() const noexcept {
    return std::get_if<std::int64_t>(&data_);
  }
  [[nodiscard]] const double* if_double() const noexcept { return std::get_if<double>(&data_); }
  [[nodiscard]] const std::string* if_string() const noexcept {
    return std::get_if<std::string>(&data_);
  }
  [[nodiscard]] const Array* if_array() const noexcept { return std::get_if<Array>(&data_); }
  [[nodiscard]] Array* if_array() noexcept { return std::get_if<Array>(&data_); }
  [[nodiscard]] const Object* if_object() const noexcept { return std::get_if<Object>(&data_); }
  [[nodiscard]] Object* if_object() noexcept { return std::get_if<Object>(&data_); }

  // Reads a tree from JSON text: one value, optionally surrounded by whitespace, under
  // the reader's grammar (json_text_reader.hpp); errors carry line and column.
  [[nodiscard]] static std::expected<JsonValue, JsonReadError>
  from_json_text(std::string_view text);

  // Compact JSON text: no whitespace, object keys in byte order, doubles in the
  // writer's layout (NaN and infinities as null).
  [[nodiscard]] std::string to_json_text() const;
  void append_json_text(std::string& out) const;

  // Structural equality; numbers are equal only when kind and value are (1 != 1.0).
  friend bool operator==(const JsonValue&, const JsonValue&) = default;

private:
  // Alternative order follows Kind.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
};

// How a type or value error names this value: "null", "boolean `true`",
// "integer `5`", "floating point `1.0`", "string \"x\"", "sequence" or "map".
[[nodiscard]] std::string json_found_value(const JsonValue& value);

} // namespace kestrum
