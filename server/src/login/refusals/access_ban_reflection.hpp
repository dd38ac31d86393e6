#pragma once

// Access-ban reflection: a client whose address matches an enabled access rule with the
// action `reflect-ban` gets an ordinary address ban of seven days with the reason
// "access restriction rule", set by "server: <server name>". Operators are told (SBAN,
// while the runtime's linked-ban notice switch is on) and the ban is announced to the
// linked servers as link message 8022. The login is neither refused nor admitted here.
//
// Rules are taken in id order. Only a newly stored ban is told: a ban that already
// exists (a second rule, a second login from the address, a ban an operator set) is
// silent, so one address yields at most one notice and one announcement.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/network_address.hpp"
#include "login/refusals/access_rules.hpp"
#include "persistence/access/access_control_rules.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

struct SessionRuntime;

inline constexpr std::string_view kReflectedBanReason = "access restriction rule";

// The blocking half: stores the reflected ban of every matching rule (in the order
// given) at `now` (Unix seconds) with `actor` as its setter, and answers how many bans
// were newly stored. A write failure writes "KESTRUM_ACCESS_BAN_REFLECT_DEGRADED
// write-failed" and the next rule is still tried.
[[nodiscard]] std::size_t store_reflected_bans(const Database& db,
                                               std::span<const AccessControlRule> rules,
                                               const IpAddress& client,
                                               const ResolvedAddressLookup& resolved,
                                               std::string_view actor, std::int64_t now);

// The payload of link message 8022 for a reflected ban of `address` by `server_name`.
[[nodiscard]] std::string reflected_ban_link_payload(std::string_view address,
                                                     std::string_view server_name);

// Tells the operators and the linked servers of one newly stored reflected ban of
// `address`. `runtime` is read before the first suspension.
[[nodiscard]] boost::asio::awaitable<void>
announce_reflected_ban(const SessionRuntime& runtime, IpAddress address);

} // namespace kestrum
