/*
 * Decides whether a ban entry bars a member by a bytewise glob match on its nick part and its
 * address part. One matching part is enough, so "bob!10.0.*" bars bob from anywhere and anyone
 * whose known address starts with "10.0.".
 */
#include "channels/registry/channel_bans.hpp"

#include <cstddef>

namespace kestrum {
namespace {

[[nodiscard]] constexpr char fold_ascii_byte(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool ban_glob_matches(std::string_view pattern, std::string_view text) noexcept {
  // The single-backtrack matcher: on a mismatch after a star, the star takes one more
  // byte and matching resumes after it.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_text = t;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || fold_ascii_byte(pattern[p]) == fold_ascii_byte(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Only the latest star is retried. With "a*bc" on "abbc", the c fails against the second b,
      // so the star takes the first b and matching resumes at "bc".
      p = star;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

bool ban_entry_bans(std::string_view entry, std::string_view nick,
                    std::optional<std::string_view> address) noexcept {
  const std::size_t bang = entry.find('!');
  const std::string_view nick_pattern = entry.substr(0, bang);
  // Without a "!" the address pattern becomes "*", which the last test skips, so such an entry
  // bars by nick alone.
  const std::string_view address_pattern =
      bang == std::string_view::npos ? std::string_view("*") : entry.substr(bang + 1);
  if (nick_pattern != "*" && ban_glob_matches(nick_pattern, nick)) {
    return true;
  }
  return address_pattern != "*" && address && ban_glob_matches(address_pattern, *address);
}

} // namespace kestrum
