#pragma once

// JsonTextReader: the one-pass pull reader of JSON text under which both the value tree
// and every document are read.
//
// Grammar (RFC 8259 without extensions):
//   text    = ws value ws
//   ws      = *( %x20 / %x09 / %x0A / %x0D )
//   value   = "null" / "true" / "false" / number / string / array / object
//   number  = [ "-" ] ( "0" / %x31-39 *DIGIT ) [ "." 1*DIGIT ] [ ( "e" / "E" ) [ "+" / "-" ]
//   1*DIGIT ] string  = '"' *( unescaped / "\" ( %x22 / "\" / "/" / "b" / "f" / "n" / "r" / "t" /
//   "u" 4HEXDIG ) ) '"'
//             unescaped: any byte from 0x20 except '"' and '\'; the content must be UTF-8;
//             a \u high surrogate must be followed by the \u of a low surrogate
//   array   = "[" ws [ value *( ws "," ws value ) ] ws "]"
//   object  = "{" ws [ string ws ":" ws value *( ws "," ws string ws ":" ws value ) ] ws "}"
// Arrays and objects nest at most 127 deep; the 128th opening bracket fails with
// "recursion limit exceeded". Integer literals read as unsigned (0..2^64-1) or signed
// (down to -2^63); anything else, "-0" included, reads as a double ("number out of range"
// when it overflows, zero when it underflows).
//
// Errors carry the position where reading stopped. Two positions exist, and each error
// uses the one fixed for it: position() counts the bytes consumed on the current line
// (the column of the last consumed byte), peek_position() also counts the byte looked
// at but not consumed (the column of the offending byte). An end-of-text error stands at
// the end. Content errors raised by codecs have no position until positioned() gives
// them position().
//
// The reader views the caller's text, which must outlive it. One reader is used by one
// thread. Views it hands out (keys from Map::next_key) stay valid only until the next
// call on the reader.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/json_read_error.hpp"
#include "json/json_value.hpp"

namespace kestrum {

class JsonTextReader {
public:
  using Kind = JsonReadError::Kind;
  template <class T>
  using Result = std::expected<T, JsonReadError>;

  explicit JsonTextReader(std::string_view text) noexcept : text_(text) {}

  // --- Whole values. Each skips the whitespace before the value.

  // Any value as a tree; object keys repeated in the text keep their last value.
  [[nodiscard]] Result<JsonValue> read_value();
  // Any well-formed value, dropped.
  [[nodiscard]] Result<void> skip_value();
  // true / false; otherwise the type error expecting "a boolean".
  [[nodiscard]] Result<bool> read_bool();
  // A string; otherwise the type error expecting `expecting`.
  [[nodiscard]] Result<std::string> read_string(std::string_view expecting = "a string");
  // An integer from 0 to `max`: a negative or larger integer is the value error, any
  // other value (a double included) the type error, both expecting `expecting`.
  [[nodiscard]] Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expecting);
  // An integer from -2^63 to 2^63-1, expecting `expecting` ("i64") in errors.
  [[nodiscard]] Result<std::int64_t> read_signed(std::string_view expecting);
  // Any number, converted to double; otherwise the type error expecting `expecting`.
  [[nodiscard]] Result<double> read_double(std::string_view expecting);
  // Consumes a `null` and answers true; before anything else it consumes only the
  // whitespace and answers false.
  [[nodiscard]] Result<bool> read_null();
  // After the document: only whitespace may follow ("trailing characters").
  [[nodiscard]] Result<void> finish();

  // --- Containers.

  // The elements of an array, one has_next() per element.
  class Sequence {
  public:
    explicit Sequence(JsonTextReader& reader) noexcept : reader_(&reader) {}
    // True when another element follows (the reader then stands before it), false at
    // the closing bracket (which is left for end_sequence).
    [[nodiscard]] Result<bool> has_next();
    [[nodiscard]] JsonTextReader& reader() noexcept { return *reader_; }

  private:
    JsonTextReader* reader_;
    bool first_ = true;
  };

  // The members of an object: next_key(), then colon(), then the value.
  class Map {
  public:
    explicit Map(JsonTextReader& reader) noexcept : reader_(&reader) {}
    // The next key (a view valid until the next call on the reader), or none at the
    // closing brace (left for end_object).
    [[nodiscard]] Result<std::optional<std::string_view>> next_key();
    [[nodiscard]] Result<void> colon();
    [[nodiscard]] JsonTextReader& reader() noexcept { return *reader_; }

  private:
    JsonTextReader* reader_;
    bool first_ = true;
  };

  // An array handed to visit(Sequence&) -> Result<void>; any other value is the type
  // error expecting `expecting`. The visitor need not consume every element: what it
  // leaves fails as "trailing characters" (or "trailing comma"). A content error of the
  // visitor is positioned after the closing bracket has been consumed.
  template <class Visit>
  [[nodiscard]] Result<void> read_sequence(std::string_view expecting, Visit&& visit) {
    Result<void> result = container(expecting, visit, nullptr);
    return result ? result : std::unexpected(positioned(std::move(result.error())));
  }
  // An object handed to visit(Map&) -> Result<void>; otherwise the type error.
  template <class Visit>
  [[nodiscard]] Result<void> read_map(std::string_view expecting, Visit&& visit) {
    Result<void> result = container(expecting, nullptr, visit);
    return result ? result : std::unexpected(positioned(std::move(result.error())));
  }
  // A document: an array to visit_sequence, an object to visit_map, anything else the
  // type error expecting `expecting`.
  template <class VisitSequence, class VisitMap>
  [[nodiscard]] Result<void> read_struct(std::string_view expecting, VisitSequence&& visit_sequence,
                                         VisitMap&& visit_map) {
    Result<void> result = container(expecting, visit_sequence, visit_map);
    return result ? result : std::unexpected(positioned(std::move(result.error())));
  }

  // --- Building blocks for codecs with a shape of their own.

  // Skips whitespace and answers the next byte without consuming it; none at the end.
  [[nodiscard]] std::optional<unsigned char> peek_token() noexcept;
  // Consumes the byte peek_token() answered.
  void eat() noexcept { ++index_; }
  // Opens one nesting level; false when that would be the 128th.
  [[nodiscard]] bool enter_nesting() noexcept;
  void leave_nesting() noexcept { ++remaining_depth_; }
  // The closing bracket or brace of a container whose visitor has finished.
  [[nodiscard]] Result<void> end_sequence();
  [[nodiscard]] Result<void> end_object();
  // Consumes the rest of a literal whose first letter was eaten (or any fixed text:
  // `at_end` and `mismatch` are its errors).
  [[nodiscard]] Result<void> parse_ident(std::string_view rest, Kind at_end = Kind::EofWhileParsingValue,
                                         Kind mismatch = Kind::ExpectedIdent);
  // Reads a string whose opening quote was eaten; the view is valid until the next call.
  [[nodiscard]] Result<std::string_view> parse_string_body();
  // The type error for the value ahead (which it reads, when it is a scalar, to name
  // it); a value that cannot start there gives "expected value". Already positioned.
  [[nodiscard]] JsonReadError invalid_type_here(std::string_view expecting);

  [[nodiscard]] JsonPosition position() const noexcept { return position_of(index_); }
  [[nodiscard]] JsonPosition peek_position() const noexcept;
  [[nodiscard]] JsonReadError error_here(Kind kind) const {
    return JsonReadError::syntax(kind, position());
  }
  [[nodiscard]] JsonReadError error_at_next(Kind kind) const {
    return JsonReadError::syntax(kind, peek_position());
  }
  // Gives an error without a position the current position(); others pass unchanged.
  [[nodiscard]] JsonReadError positioned(JsonReadError error) const;

private:
  struct Number {
    JsonValue::Kind kind = JsonValue::Kind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double double_value = 0.0;
  };

  [[nodiscard]] JsonPosition position_of(std::size_t index) const noexcept;
  [[nodiscard]] Result<void> parse_any(JsonValue* out);
  // A number whose optional '-' was eaten; `start` is where the literal began.
  [[nodiscard]] Result<Number> parse_number(bool positive, std::size_t start);
  [[nodiscard]] Result<Number> parse_number_token();
  // The number ahead, or the type error for what stands there instead.
  [[nodiscard]] Result<Number> read_number(std::string_view expecting);
  // The literal null, true or false whose first letter `first` is next.
  [[nodiscard]] Result<void> parse_literal(unsigned char first);
  // Eats the comma after an element or member and answers what follows it; the end of
  // the text, or `close` at once, is an error.
  [[nodiscard]] Result<unsigned char> after_comma(unsigned char close);
  [[nodiscard]] Result<void> parse_escape();
  [[nodiscard]] Result<std::uint16_t> decode_hex_escape();

  template <class VisitSequence, class VisitMap>
  Result<void> container(std::string_view expecting, VisitSequence&& visit_sequence,
                         VisitMap&& visit_map) {
    constexpr bool takes_sequence = !std::is_null_pointer_v<std::remove_cvref_t<VisitSequence>>;
    constexpr bool takes_map = !std::is_null_pointer_v<std::remove_cvref_t<VisitMap>>;
    const std::optional<unsigned char> next = peek_token();
    if (!next) {
      return std::unexpected(error_at_next(Kind::EofWhileParsingValue));
    }
    const bool is_sequence = takes_sequence && *next == '[';
    const bool is_map = takes_map && *next == '{';
    if (!is_sequence && !is_map) {
      return std::unexpected(invalid_type_here(expecting));
    }
    if (!enter_nesting()) {
      return std::unexpected(error_at_next(Kind::RecursionLimitExceeded));
    }
    eat();
    Result<void> visited;
    if constexpr (takes_sequence) {
      if (is_sequence) {
        Sequence sequence(*this);
        visited = visit_sequence(sequence);
      }
    }
    if constexpr (takes_map) {
      if (is_map) {
        Map map(*this);
        visited = visit_map(map);
      }
    }
    leave_nesting();
    // The end is read even after a failed visit: it decides where a content error of
    // the visitor is placed.
    Result<void> ended = is_sequence ? end_sequence() : end_object();
    return visited ? ended : visited;
  }

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  std::string scratch_;
};

// Walks over the members of an object or the elements of an array that a reader has
// opened, so that the codecs with a shape of their own do not each spell out the loop.

// next_key() until the closing brace, with visit(key) -> Result<void> taking each member
// from its key on: it calls colon() and reads the value, and the key view dies with that
// call. Ends at the first error, the reader's or the visitor's.
template <class Visit>
[[nodiscard]] JsonTextReader::Result<void> json_each_key(JsonTextReader::Map& map,
                                                         Visit&& visit) {
  for (;;) {
    auto key = map.next_key();
    if (!key) {
      return std::unexpected(std::move(key.error()));
    }
    if (!*key) {
      return {};
    }
    if (JsonTextReader::Result<void> visited = visit(**key); !visited) {
      return visited;
    }
  }
}

// has_next() until the closing bracket, with visit(index) -> Result<void> reading each
// element, counted from 0. Ends at the first error, the reader's or the visitor's.
template <class Visit>
[[nodiscard]] JsonTextReader::Result<void> json_each_element(JsonTextReader::Sequence& sequence,
                                                             Visit&& visit) {
  for (std::size_t index = 0;; ++index) {
    auto more = sequence.has_next();
    if (!more) {
      return std::unexpected(std::move(more.error()));
    }
    if (!*more) {
      return {};
    }
    if (JsonTextReader::Result<void> visited = visit(index); !visited) {
      return visited;
    }
  }
}

} // namespace kestrum
