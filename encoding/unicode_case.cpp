#include "encoding/unicode_case.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "encoding/utf8.hpp"

namespace kestrum::encoding {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Code points first, first + stride, ... up to last, each lower-cased by adding delta.
struct LowercaseRun {
  char32_t first;
  char32_t last;
  std::uint8_t stride;
  std::int32_t delta;
};

#include "encoding/unicode_case_table.inc"
#include "encoding/unicode_lowercase_table.inc"

static_assert(case_mapped_ranges_unicode_version == unicode_case_version &&
                  lowercase_runs_unicode_version == unicode_case_version,
              "a case table was generated from another Unicode version than the one "
              "pinned in unicode_case.hpp");

template <typename Range, std::size_t N>
constexpr bool ranges_are_sorted(const Range (&ranges)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (ranges[i].first > ranges[i].last)
      return false;
    if (i > 0 && ranges[i - 1].last >= ranges[i].first)
      return false;
  }
  return true;
}
static_assert(ranges_are_sorted(case_mapped_ranges) && ranges_are_sorted(lowercase_runs),
              "binary search needs disjoint ascending ranges");

// The only range that can hold the code point: the first whose end is not below it.
template <typename Range, std::size_t N>
constexpr const Range* candidate_range(const Range (&ranges)[N], char32_t code_point) noexcept {
  const Range* it = std::lower_bound(std::begin(ranges), std::end(ranges), code_point,
                                     [](const Range& range, char32_t c) { return range.last < c; });
  return it != std::end(ranges) && it->first <= code_point ? it : nullptr;
}

constexpr char32_t kCapitalIWithDot = 0x0130;
constexpr char32_t kCombiningDotAbove = 0x0307;

char32_t simple_lowercase(char32_t c) noexcept {
  const LowercaseRun* run = candidate_range(lowercase_runs, c);
  if (run == nullptr || (c - run->first) % run->stride != 0) {
    return c;
  }
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + run->delta);
}

} // namespace

bool has_case_mapping(char32_t code_point) noexcept {
  return candidate_range(case_mapped_ranges, code_point) != nullptr;
}

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  // The leading ASCII, most often the whole text (a nickname), folds straight into the
  // room made for the whole text at once; what follows is appended as it folds.
  out.resize_and_overwrite(text.size(), [&](char* buffer, std::size_t) {
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) {
      const char byte = text[pos];
      buffer[pos] = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : byte;
      ++pos;
    }
    return pos;
  });
  while (pos < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
      ++pos;
      continue;
    }
    const Utf8Step step = read_utf8_step(text, pos);
    if (!step.valid) {
      out.append(text.substr(pos, step.length));
      pos += step.length;
      continue;
    }
    pos += step.length;
    if (step.code_point == kCapitalIWithDot) {
      out += 'i';
      append_utf8(out, kCombiningDotAbove);
    } else {
      append_utf8(out, simple_lowercase(step.code_point));
    }
  }
  return out;
}

} // namespace kestrum::encoding
