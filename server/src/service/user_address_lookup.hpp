#pragma once

// The address of a user, as the administration shows it: a user online here shows the
// address its session connected from; a user online only behind a link shows the first
// address the link side recorded for it. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is
// shown as the IPv4 address a.b.c.d; any other in its standard text form.
//
// Takes the registry's lock, then the user directory's, one after the other, each for a
// copy. Thread-safe; never blocks on I/O.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "service/open_nap_service.hpp"

namespace kestrum {

enum class UserAddressLookupError : std::uint8_t {
  NotFound,    // no such user online here or in the linked network
  Unavailable, // the service has no session registry to ask (not started)
};

// "user not found" and "user lookup unavailable".
[[nodiscard]] std::string_view error_text(UserAddressLookupError error) noexcept;

// The address text of `user_name` (any letter case); none when the user is online only
// on linked servers that recorded no address for it.
[[nodiscard]] std::expected<std::optional<std::string>, UserAddressLookupError>
lookup_user_address(const OpenNapService& service, std::string_view user_name);

} // namespace kestrum
