// Fuzzes the small readers of the channel commands linked servers relay. The first two
// input bytes pick a message type; the rest is a text. Checks:
//   - a number reads the same whatever the fallback, or is the fallback each time, and
//     reads back from its decimal form; "+" before a sign never reads;
//   - for an ASCII text, 8112's figures are there exactly when it holds four words, each
//     the number its word reads as (or its place's fallback);
//   - the flood-only question has one answer per type.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "linked_commands/linked_channel_words.hpp"
#include "fuzz_check.hpp"

namespace {

using kestrum::fuzz::check;

using namespace kestrum;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

void check_number(std::string_view text) {
  constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max();
  const std::int64_t low = parse_i64_or(text, kLow);
  const std::int64_t high = parse_i64_or(text, kHigh);
  if (low != high) {
    check(low == kLow && high == kHigh); // no number: the fallback each time
    return;
  }
  const std::string written = std::to_string(low);
  check(parse_i64_or(written, low == 0 ? 1 : 0) == low);
  if (text.size() >= 2 && text[0] == '+' && (text[1] == '+' || text[1] == '-')) {
    check(false);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const auto type = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  check(channel_command_needs_broadcast(type) == channel_command_needs_broadcast(type));
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  check_number(text);

  const auto counts = read_share_counts(text);
  // Beyond ASCII the reader also trims Unicode white space at the ends; the word count
  // below is exact for ASCII only.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return 0;
    }
  }
  std::size_t words = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_space(text[i]) && (i == 0 || is_space(text[i - 1]))) {
      ++words;
    }
  }
  check(counts.has_value() == (words >= 4));
  if (counts) {
    std::string_view rest = text;
    constexpr std::int64_t kFallbacks[] = {0, 0, -1, -1};
    for (std::size_t index = 0; index < 4; ++index) {
      while (!rest.empty() && is_space(rest.front())) {
        rest.remove_prefix(1);
      }
      std::size_t end = 0;
      while (end < rest.size() && !is_space(rest[end])) {
        ++end;
      }
      check((*counts)[index] == parse_i64_or(rest.substr(0, end), kFallbacks[index]));
      rest.remove_prefix(end);
    }
  }
  return 0;
}
