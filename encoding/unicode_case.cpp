#include "encoding/unicode_case.hpp"

#include <algorithm>
#include <iterator>

namespace kestrum::encoding {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "encoding/unicode_case_table.inc"

static_assert(case_mapped_ranges_unicode_version == unicode_case_version,
              "the case table was generated from another Unicode version than the one "
              "pinned in unicode_case.hpp");

constexpr bool ranges_are_sorted() {
  for (std::size_t i = 0; i < std::size(case_mapped_ranges); ++i) {
    if (case_mapped_ranges[i].first > case_mapped_ranges[i].last)
      return false;
    if (i > 0 && case_mapped_ranges[i - 1].last >= case_mapped_ranges[i].first)
      return false;
  }
  return true;
}
static_assert(ranges_are_sorted(), "binary search needs disjoint ascending ranges");

} // namespace

bool has_case_mapping(char32_t code_point) noexcept {
  // The first range whose end is not below the code point is the only candidate.
  const auto* it =
      std::lower_bound(std::begin(case_mapped_ranges), std::end(case_mapped_ranges), code_point,
                       [](const CodePointRange& range, char32_t c) { return range.last < c; });
  return it != std::end(case_mapped_ranges) && it->first <= code_point;
}

} // namespace kestrum::encoding
