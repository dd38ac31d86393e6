/*
 * Tests a user against channel masks by running a byte-wise wildcard matcher over each mask's nick
 * part and then its address part, stopping at the first hit.
 */
#include "channels/records/nick_address_mask.hpp"

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"

namespace kestrum {
namespace {

bool mask_byte_equal(char pattern, char text) noexcept {
  return encoding::ascii_lower(pattern) == encoding::ascii_lower(text);
}


} // namespace

bool ascii_glob_matches(std::string_view pattern, std::string_view text) noexcept {
  // Greedy with one backtrack point: the last "*" seen and the text position it stands for.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || mask_byte_equal(pattern[p], text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the last star take one more byte and retry what follows it. For `a*bc` against `abbc`
      // the star first stands for nothing and `c` fails on the second `b`; with the star as `b`
      // the rest matches.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  // The text is used up, so only stars, which can stand for nothing, may remain.
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

bool matches_nick_or_address_mask(std::span<const std::string> masks, std::string_view nick,
                                  std::optional<std::uint32_t> ipv4) {
  std::string address;
  if (ipv4) {
    address = fmt::format("{}.{}.{}.{}", *ipv4 >> 24, (*ipv4 >> 16) & 0xFF, (*ipv4 >> 8) & 0xFF,
                          *ipv4 & 0xFF);
  }
  for (const std::string& mask : masks) {
    const std::string_view view = mask;
    const std::size_t bang = view.find('!');
    const std::string_view nick_part = view.substr(0, bang);
    const std::string_view address_part =
        bang == std::string_view::npos ? std::string_view("*") : view.substr(bang + 1);
    if (nick_part != "*" && ascii_glob_matches(nick_part, nick)) {
      return true;
    }
    // An empty address part, as in `bob!`, never matches, since `address` is not empty once `ipv4`
    // is set.
    if (address_part != "*" && ipv4 && ascii_glob_matches(address_part, address)) {
      return true;
    }
  }
  return false;
}

} // namespace kestrum
