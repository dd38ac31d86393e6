/*
 * Turns a halt code into its word by using the code as an index into a fixed table, so the table's
 * order is the mapping itself.
 */
#include "dyndns/dynamic_dns_halt_word.hpp"

#include <array>

namespace kestrum {

std::optional<std::string_view> dynamic_dns_halt_word(std::uint8_t halt_code) noexcept {
  static constexpr std::array<std::string_view, 11> kWords = {
      "good",   "nochg", "badauth",      "nohost",      "notfqdn",   "abuse",
      "dnserr", "911",   "rate_limited", "unreachable", "unexpected",
  };
  if (halt_code >= kWords.size()) {
    return std::nullopt;
  }
  return kWords[halt_code];
}

} // namespace kestrum
