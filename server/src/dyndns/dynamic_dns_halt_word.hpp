#pragma once

// The reason word of a halted dynamic DNS link. The link keeps the result code of the
// update that halted it (255 while it is not halted); the notification-area icon and
// the status views show the code's word. Pure and thread-safe.
//
//   0 "good"   1 "nochg"   2 "badauth"   3 "nohost"   4 "notfqdn"   5 "abuse"
//   6 "dnserr" 7 "911"     8 "rate_limited"   9 "unreachable"   10 "unexpected"
//   255 and every other code: no word

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum {

// The halt code of a link that is not halted.
inline constexpr std::uint8_t kDynamicDnsNotHalted = 255;

[[nodiscard]] std::optional<std::string_view> dynamic_dns_halt_word(std::uint8_t halt_code) noexcept;

} // namespace kestrum
