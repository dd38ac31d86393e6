/*
 * Stateless helpers for the peer table: log words, dial retry timing, the close codes that stop
 * timed dialling, key copies and table keys.
 */
#include "guild/guild_peer_table.hpp"

#include <algorithm>
#include <cstring>

#include "encoding/ascii_case.hpp"

namespace kestrum {

std::string_view direction_word(GuildDirection direction) noexcept {
  return direction == GuildDirection::Outbound ? "outbound" : "inbound";
}

std::string_view direction_name(GuildDirection direction) noexcept {
  return direction == GuildDirection::Outbound ? "Outbound" : "Inbound";
}

std::uint64_t outbound_retry_delay(std::uint32_t failures) noexcept {
  const std::uint32_t k = failures == 0 ? 0 : failures - 1;
  // Three failures give k = 2, v = 4 and 120 s; five give 480 s; six give v = 32, past the limit,
  // so 600 s. The k >= 32 branch keeps the shift in range.
  const std::uint64_t v = k >= 32 ? 4294967295ULL : (std::uint64_t{1} << k);
  return v < 21 ? 30 * v : 600;
}

bool waits_for_wake_after(std::uint8_t close_code) noexcept {
  constexpr std::uint8_t kCodes[] = {2, 3, 5, 6, 7, 10, 12};
  return std::find(std::begin(kCodes), std::end(kCodes), close_code) != std::end(kCodes);
}

SecretBytes copy_secret(const SecretBytes& secret) {
  SecretBytes copy(secret.size());
  if (!secret.empty()) {
    std::memcpy(copy.data(), secret.view().data(), secret.size());
  }
  return copy;
}

std::string peer_key_of(std::string_view hostname) { return encoding::ascii_lowercase(hostname); }

} // namespace kestrum
