#include "registry/wildcard_pattern.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {
namespace {

// The characters of lower-cased `text`: scalar values, an invalid byte standing for
// itself (offset past the scalar range so it never equals a real character).
std::vector<char32_t> wildcard_characters(std::string_view text) {
  const std::string lowered = encoding::unicode_lowercase(text);
  std::vector<char32_t> characters;
  characters.reserve(lowered.size());
  for (std::size_t pos = 0; pos < lowered.size();) {
    const encoding::Utf8Step step = encoding::read_utf8_step(lowered, pos);
    characters.push_back(step.valid ? step.code_point
                                    : 0x110000u + static_cast<unsigned char>(lowered[pos]));
    pos += step.length;
  }
  return characters;
}

} // namespace

bool matches_wildcard_pattern(std::string_view text, std::string_view pattern) {
  const std::vector<char32_t> t = wildcard_characters(text);
  const std::vector<char32_t> p = wildcard_characters(pattern);
  std::size_t ti = 0;
  std::size_t pi = 0;
  // The last '*' seen and the text position it was last tried from.
  std::size_t star = p.size();
  std::size_t star_text = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == U'?' || (p[pi] != U'*' && p[pi] == t[ti]))) {
      ++ti;
      ++pi;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      star_text = ti;
    } else if (star != p.size()) {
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
