#include "core/wildcard_pattern.hpp"

#include <cstddef>
#include <string>

#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {
namespace {

// The characters of lower-cased `text`. A byte sequence that is not UTF-8 becomes one
// value above U+10FFFF per byte, so it only ever equals the same bytes.
std::u32string wildcard_characters(std::string_view text) {
  const std::string lowered = encoding::unicode_lowercase(text);
  std::u32string out;
  out.reserve(lowered.size());
  for (std::size_t pos = 0; pos < lowered.size();) {
    const encoding::Utf8Step step = encoding::read_utf8_step(lowered, pos);
    if (step.valid) {
      out.push_back(step.code_point);
    } else {
      for (std::size_t i = 0; i < step.length; ++i) {
        out.push_back(0x110000u + static_cast<unsigned char>(lowered[pos + i]));
      }
    }
    pos += step.length;
  }
  return out;
}

} // namespace

bool matches_wildcard_pattern(std::string_view text, std::string_view pattern) {
  const std::u32string t = wildcard_characters(text);
  const std::u32string p = wildcard_characters(pattern);
  std::size_t ti = 0;
  std::size_t pi = 0;
  // The last '*' seen and the text position it was last tried from.
  std::size_t star = std::u32string::npos;
  std::size_t star_text = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      star_text = ti;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++ti;
      ++pi;
    } else if (star != std::u32string::npos) {
      // Backtrack: let the last '*' take one more character.
      pi = star + 1;
      ti = ++star_text;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') {
    ++pi;
  }
  return pi == p.size();
}

} // namespace kestrum
