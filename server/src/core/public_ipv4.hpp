#pragma once

// Whether an IPv4 address can be reached from the Internet: the one rule shared by the
// server-name check and the dynamic DNS link's address detection.
//
// Not public: 0.0.0.0, 255.255.255.255, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16,
// the three documentation networks (192.0.2/24, 198.51.100/24, 203.0.113/24), 100.64/10
// and every address from 224.0.0.0 on (multicast and reserved). Pure and thread-safe.

#include <optional>
#include <string_view>

#include "core/network_address.hpp"

namespace kestrum {

// `address` is an IPv4 address and public.
[[nodiscard]] bool is_public_ipv4(const IpAddress& address) noexcept;

// `text` with its surrounding white space trimmed, as a dotted IPv4 address that is
// public; none otherwise (unreadable text included).
[[nodiscard]] std::optional<IpAddress> parse_public_ipv4(std::string_view text);

} // namespace kestrum
