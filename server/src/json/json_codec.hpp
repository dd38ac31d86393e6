#pragma once

// JSON codecs: how one C++ type is read from JSON text, read from a value tree, and
// written (as compact text and as a tree). Documents declare their fields with these
// (json_document.hpp); the entry points json_from_text / json_from_value /
// json_to_text / json_to_value read and write any codec-backed type as a whole text.
//
// A codec is a type with four static functions:
//   std::expected<void, JsonReadError> read(JsonTextReader& in, T& out);
//   std::expected<void, JsonReadError> read(const JsonValue& in, T& out);
//   void write(std::string& out, const T& value);     // appends compact text
//   JsonValue to_value(const T& value);
// `read` replaces `out` as a whole (containers are cleared, documents start from their
// defaults); on failure `out` holds an unspecified valid value and must be dropped.
// JsonCodec<T> is the codec of T, found by type:
//
//   C++ type                      JSON                        expecting text in errors
//   bool                          true / false                "a boolean"
//   std::string                   string                      "a string"
//   uint8/16/32/64_t              integer 0..max              "u8" "u16" "u32" "u64"
//   std::int64_t                  integer -2^63..2^63-1       "i64"
//   double                        any number                  "f64"
//   std::optional<T>              null (absent) or T          T's
//   std::vector<T>                array of T                  "a sequence"
//   std::set<T>                   array of T, repeats once    "a sequence"
//   std::map<std::string, T>      object (last repeat wins)   "a map"
//   std::array<T, N>              array of exactly N          "an array of length N"
//   enumerations                  words (json_words.hpp)
//   documents                     json_document.hpp
// JsonUsize reads a std::uint64_t whose errors say "usize"; JsonOptionalCodec,
// JsonListCodec, JsonSetCodec, JsonMapCodec and JsonArrayCodec take another codec for
// their elements and put an element's error under its position (a map's under its key).
// Every codec here is stateless and thread-safe.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_read_error.hpp"
#include "json/json_text_reader.hpp"
#include "json/json_text_writer.hpp"
#include "json/json_value.hpp"

namespace kestrum {

using JsonResult = std::expected<void, JsonReadError>;

// A read's result with its error, if any, put under `key` or position `index` of the
// enclosing value (see JsonReadError::path).
[[nodiscard]] inline JsonResult json_under_key(JsonResult result, std::string_view key) {
  if (!result) {
    result.error().under_key(key);
  }
  return result;
}
[[nodiscard]] inline JsonResult json_under_index(JsonResult result, std::uint64_t index) {
  if (!result) {
    result.error().under_index(index);
  }
  return result;
}

template <class T>
struct JsonCodec; // specialised below and in json_words.hpp / json_document.hpp

template <class Codec, class T>
concept JsonCodecFor = requires(JsonTextReader& text_in, const JsonValue& value_in, T& out,
                                const T& value, std::string& text_out) {
  { Codec::read(text_in, out) } -> std::same_as<JsonResult>;
  { Codec::read(value_in, out) } -> std::same_as<JsonResult>;
  Codec::write(text_out, value);
  { Codec::to_value(value) } -> std::same_as<JsonValue>;
};

namespace json_detail {

// The value-tree halves of the scalar codecs.
[[nodiscard]] std::expected<std::uint64_t, JsonReadError>
read_unsigned(const JsonValue& in, std::uint64_t max, std::string_view expecting);
[[nodiscard]] std::expected<std::int64_t, JsonReadError> read_signed(const JsonValue& in,
                                                                     std::string_view expecting);

template <std::unsigned_integral T>
consteval std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 1) {
    return "u8";
  } else if constexpr (sizeof(T) == 2) {
    return "u16";
  } else if constexpr (sizeof(T) == 4) {
    return "u32";
  } else {
    return "u64";
  }
}

template <std::unsigned_integral T, class Name>
struct UnsignedCodec {
  static JsonResult read(JsonTextReader& in, T& out) {
    auto value = in.read_unsigned(std::numeric_limits<T>::max(), Name::value);
    if (!value) {
      return std::unexpected(std::move(value.error()));
    }
    out = static_cast<T>(*value);
    return {};
  }
  static JsonResult read(const JsonValue& in, T& out) {
    auto value = read_unsigned(in, std::numeric_limits<T>::max(), Name::value);
    if (!value) {
      return std::unexpected(std::move(value.error()));
    }
    out = static_cast<T>(*value);
    return {};
  }
  static void write(std::string& out, T value) { append_json_unsigned(out, value); }
  static JsonValue to_value(T value) { return JsonValue(value); }
};

template <std::unsigned_integral T>
struct UnsignedName {
  static constexpr std::string_view value = unsigned_name<T>();
};

struct UsizeName {
  static constexpr std::string_view value = "usize";
};

} // namespace json_detail

template <>
struct JsonCodec<bool> {
  static JsonResult read(JsonTextReader& in, bool& out);
  static JsonResult read(const JsonValue& in, bool& out);
  static void write(std::string& out, bool value) { out += value ? "true" : "false"; }
  static JsonValue to_value(bool value) { return JsonValue(value); }
};

template <>
struct JsonCodec<std::string> {
  static JsonResult read(JsonTextReader& in, std::string& out);
  static JsonResult read(const JsonValue& in, std::string& out);
  static void write(std::string& out, const std::string& value) { append_json_string(out, value); }
  static JsonValue to_value(const std::string& value) { return JsonValue(value); }
};

template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) struct JsonCodec<T>
    : json_detail::UnsignedCodec<T, json_detail::UnsignedName<T>> {
};

// A 64-bit count whose errors name it "usize".
struct JsonUsize : json_detail::UnsignedCodec<std::uint64_t, json_detail::UsizeName> {};

template <>
struct JsonCodec<std::int64_t> {
  static JsonResult read(JsonTextReader& in, std::int64_t& out);
  static JsonResult read(const JsonValue& in, std::int64_t& out);
  static void write(std::string& out, std::int64_t value) { append_json_signed(out, value); }
  static JsonValue to_value(std::int64_t value) { return JsonValue(value); }
};

template <>
struct JsonCodec<double> {
  static JsonResult read(JsonTextReader& in, double& out);
  static JsonResult read(const JsonValue& in, double& out);
  static void write(std::string& out, double value) { append_json_double(out, value); }
  // NaN and the infinities become null, as in text.
  static JsonValue to_value(double value);
};

// null is none; anything else is read by Inner. None is written as null (a document
// field may leave it out instead, see json_document.hpp).
template <class T, class Inner = JsonCodec<T>>
struct JsonOptionalCodec {
  static JsonResult read(JsonTextReader& in, std::optional<T>& out) {
    auto null = in.read_null();
    if (!null) {
      return std::unexpected(std::move(null.error()));
    }
    if (*null) {
      out.reset();
      return {};
    }
    return Inner::read(in, out.emplace());
  }
  static JsonResult read(const JsonValue& in, std::optional<T>& out) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    return Inner::read(in, out.emplace());
  }
  static void write(std::string& out, const std::optional<T>& value) {
    if (value) {
      Inner::write(out, *value);
    } else {
      out += "null";
    }
  }
  static JsonValue to_value(const std::optional<T>& value) {
    return value ? Inner::to_value(*value) : JsonValue();
  }
};

template <class T, class Inner = JsonCodec<T>>
struct JsonListCodec {
  static JsonResult read(JsonTextReader& in, std::vector<T>& out) {
    out.clear();
    return in.read_sequence("a sequence", [&out](JsonTextReader::Sequence& sequence) {
      return json_each_element(sequence, [&](std::size_t index) {
        return json_under_index(Inner::read(sequence.reader(), out.emplace_back()), index);
      });
    });
  }
  static JsonResult read(const JsonValue& in, std::vector<T>& out) {
    out.clear();
    const JsonValue::Array* array = in.if_array();
    if (array == nullptr) {
      return std::unexpected(JsonReadError::invalid_type(json_found_value(in), "a sequence"));
    }
    for (const JsonValue& element : *array) {
      const std::size_t index = out.size();
      if (auto read = Inner::read(element, out.emplace_back()); !read) {
        return json_under_index(std::move(read), index);
      }
    }
    return {};
  }
  static void write(std::string& out, const std::vector<T>& value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) {
        out += ',';
      }
      Inner::write(out, value[i]);
    }
    out += ']';
  }
  static JsonValue to_value(const std::vector<T>& value) {
    JsonValue::Array array;
    array.reserve(value.size());
    for (const T& element : value) {
      array.push_back(Inner::to_value(element));
    }
    return JsonValue(std::move(array));
  }
};

template <class T, class Inner = JsonCodec<T>>
struct JsonMapCodec {
  static JsonResult read(JsonTextReader& in, std::map<std::string, T>& out) {
    out.clear();
    return in.read_map("a map", [&out](JsonTextReader::Map& map) {
      return json_each_key(map, [&](std::string_view key) -> JsonResult {
        std::string owned_key(key);
        if (auto colon = map.colon(); !colon) {
          return colon;
        }
        T value{};
        if (auto read = Inner::read(map.reader(), value); !read) {
          return json_under_key(std::move(read), owned_key);
        }
        out.insert_or_assign(std::move(owned_key), std::move(value));
        return {};
      });
    });
  }
  static JsonResult read(const JsonValue& in, std::map<std::string, T>& out) {
    out.clear();
    const JsonValue::Object* object = in.if_object();
    if (object == nullptr) {
      return std::unexpected(JsonReadError::invalid_type(json_found_value(in), "a map"));
    }
    for (const auto& [key, member] : *object) {
      T value{};
      if (auto read = Inner::read(member, value); !read) {
        return json_under_key(std::move(read), key);
      }
      out.emplace(key, std::move(value));
    }
    return {};
  }
  static void write(std::string& out, const std::map<std::string, T>& value) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value) {
      if (!first) {
        out += ',';
      }
      first = false;
      append_json_string(out, key);
      out += ':';
      Inner::write(out, member);
    }
    out += '}';
  }
  static JsonValue to_value(const std::map<std::string, T>& value) {
    JsonValue::Object object;
    for (const auto& [key, member] : value) {
      object.emplace(key, Inner::to_value(member));
    }
    return JsonValue(std::move(object));
  }
};

// Exactly N elements: fewer fail with the invalid-length error counting those present,
// more fail as a long sequence does ("trailing characters" in text, "fewer elements in
// array" in a tree).
template <class T, std::size_t N, class Inner = JsonCodec<T>>
requires(N > 0) struct JsonArrayCodec {
  static const std::string& expecting() {
    static const std::string text = "an array of length " + std::to_string(N);
    return text;
  }
  static JsonResult read(JsonTextReader& in, std::array<T, N>& out) {
    return in.read_sequence(expecting(), [&out](JsonTextReader::Sequence& sequence) -> JsonResult {
      for (std::size_t i = 0; i < N; ++i) {
        auto more = sequence.has_next();
        if (!more) {
          return std::unexpected(std::move(more.error()));
        }
        if (!*more) {
          return std::unexpected(JsonReadError::invalid_length(i, expecting()));
        }
        if (auto read = Inner::read(sequence.reader(), out[i]); !read) {
          return json_under_index(std::move(read), i);
        }
      }
      return {};
    });
  }
  static JsonResult read(const JsonValue& in, std::array<T, N>& out) {
    const JsonValue::Array* array = in.if_array();
    if (array == nullptr) {
      return std::unexpected(JsonReadError::invalid_type(json_found_value(in), expecting()));
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (i == array->size()) {
        return std::unexpected(JsonReadError::invalid_length(i, expecting()));
      }
      if (auto read = Inner::read((*array)[i], out[i]); !read) {
        return json_under_index(std::move(read), i);
      }
    }
    if (array->size() > N) {
      return std::unexpected(
          JsonReadError::invalid_length(array->size(), "fewer elements in array"));
    }
    return {};
  }
  static void write(std::string& out, const std::array<T, N>& value) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
      if (i != 0) {
        out += ',';
      }
      Inner::write(out, value[i]);
    }
    out += ']';
  }
  static JsonValue to_value(const std::array<T, N>& value) {
    JsonValue::Array array;
    for (const T& element : value) {
      array.push_back(Inner::to_value(element));
    }
    return JsonValue(std::move(array));
  }
};

// A set read from an array: repeated elements count once, and the set keeps its own
// (sorted) order, in which it is written.
template <class T, class Inner = JsonCodec<T>>
struct JsonSetCodec {
  static JsonResult read(JsonTextReader& in, std::set<T>& out) {
    out.clear();
    return in.read_sequence("a sequence", [&out](JsonTextReader::Sequence& sequence) {
      return json_each_element(sequence, [&](std::size_t index) -> JsonResult {
        T element{};
        if (auto read = Inner::read(sequence.reader(), element); !read) {
          return json_under_index(std::move(read), index);
        }
        out.insert(std::move(element));
        return {};
      });
    });
  }
  static JsonResult read(const JsonValue& in, std::set<T>& out) {
    out.clear();
    const JsonValue::Array* array = in.if_array();
    if (array == nullptr) {
      return std::unexpected(JsonReadError::invalid_type(json_found_value(in), "a sequence"));
    }
    for (std::size_t index = 0; index < array->size(); ++index) {
      T element{};
      if (auto read = Inner::read((*array)[index], element); !read) {
        return json_under_index(std::move(read), index);
      }
      out.insert(std::move(element));
    }
    return {};
  }
  static void write(std::string& out, const std::set<T>& value) {
    out += '[';
    bool first = true;
    for (const T& element : value) {
      if (!first) {
        out += ',';
      }
      first = false;
      Inner::write(out, element);
    }
    out += ']';
  }
  static JsonValue to_value(const std::set<T>& value) {
    JsonValue::Array array;
    for (const T& element : value) {
      array.push_back(Inner::to_value(element));
    }
    return JsonValue(std::move(array));
  }
};

template <class T>
struct JsonCodec<std::optional<T>> : JsonOptionalCodec<T> {};
template <class T>
struct JsonCodec<std::set<T>> : JsonSetCodec<T> {};
template <class T>
struct JsonCodec<std::vector<T>> : JsonListCodec<T> {};
template <class T>
struct JsonCodec<std::map<std::string, T>> : JsonMapCodec<T> {};
template <class T, std::size_t N>
struct JsonCodec<std::array<T, N>> : JsonArrayCodec<T, N> {};

// --- Whole texts and trees.

// Reads one T from the whole text; only whitespace may follow it.
template <class T, class Codec = JsonCodec<T>>
[[nodiscard]] std::expected<T, JsonReadError> json_from_text(std::string_view text) {
  JsonTextReader in(text);
  T value{};
  if (auto read = Codec::read(in, value); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto end = in.finish(); !end) {
    return std::unexpected(std::move(end.error()));
  }
  return value;
}

template <class T, class Codec = JsonCodec<T>>
[[nodiscard]] std::expected<T, JsonReadError> json_from_value(const JsonValue& tree) {
  T value{};
  if (auto read = Codec::read(tree, value); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return value;
}

template <class T, class Codec = JsonCodec<T>>
[[nodiscard]] std::string json_to_text(const T& value) {
  std::string out;
  Codec::write(out, value);
  return out;
}

template <class T, class Codec = JsonCodec<T>>
[[nodiscard]] JsonValue json_to_value(const T& value) {
  return Codec::to_value(value);
}

} // namespace kestrum
