#pragma once

// Reads one text both ways a caller can: straight from the text, and through a value
// tree parsed from the same text. Each answers "ok " + the value written again, or the
// error text.

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "json/json_codec.hpp"
#include "json/json_value.hpp"

namespace kestrum::testing {

template <class T, class Codec = JsonCodec<T>>
std::string read_from_text(std::string_view text) {
  auto read = json_from_text<T, Codec>(text);
  return read ? "ok " + json_to_text<T, Codec>(*read) : error_text(read.error());
}

template <class T, class Codec = JsonCodec<T>>
std::string read_from_tree(std::string_view text) {
  auto tree = JsonValue::from_json_text(text);
  if (!tree) {
    return error_text(tree.error());
  }
  auto read = json_from_value<T, Codec>(*tree);
  return read ? "ok " + json_to_text<T, Codec>(*read) : error_text(read.error());
}

// The outcome a tree gives when it is the text's outcome without the position.
inline std::string without_position(std::string_view outcome) {
  const std::size_t at = outcome.rfind(" at line ");
  return std::string(outcome.substr(0, at));
}

// One row of a table read both ways; an empty `from_tree` means "as from text, without
// the position".
struct BothPathsCase {
  std::string name;
  std::string text;
  std::string from_text;
  std::string from_tree = {};

  [[nodiscard]] std::string tree_outcome() const {
    return from_tree.empty() ? without_position(from_text) : from_tree;
  }
  friend void PrintTo(const BothPathsCase& c, std::ostream* out) { *out << c.text; }
};

// One row of a table read both ways as a type of its own, made by `BothPathsRow<T>`; an
// empty `tree_outcome` means "as from text, without the position".
struct TypedBothPathsCase {
  std::string name;
  std::string (*from_text)(std::string_view);
  std::string (*from_tree)(std::string_view);
  std::string text;
  std::string text_outcome;
  std::string tree_outcome = {};

  void expect_outcomes() const {
    EXPECT_EQ(from_text(text), text_outcome);
    EXPECT_EQ(from_tree(text),
              tree_outcome.empty() ? without_position(text_outcome) : tree_outcome);
  }
};

template <class T>
struct BothPathsRow {
  TypedBothPathsCase operator()(std::string name, std::string text, std::string text_outcome,
                                std::string tree_outcome = {}) const {
    return TypedBothPathsCase{std::move(name), &read_from_text<T>,      &read_from_tree<T>,
                              std::move(text), std::move(text_outcome), std::move(tree_outcome)};
  }
};

} // namespace kestrum::testing
