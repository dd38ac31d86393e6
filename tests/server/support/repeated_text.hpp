#pragma once

// `piece` written `times` times over: the long names, lines and keys that tests build to
// reach a limit.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrum::testing {

inline std::string repeated_text(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    text += piece;
  }
  return text;
}

} // namespace kestrum::testing
