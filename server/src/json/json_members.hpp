#pragma once

// Walks over the members of an object or the elements of an array that a reader has
// opened (JsonTextReader::read_map, read_sequence, read_struct), so that the codecs with
// a shape of their own do not each spell out the loop's end and its errors.

#include <cstddef>
#include <expected>
#include <string_view>
#include <utility>

#include "json/json_text_reader.hpp"

namespace kestrum {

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
