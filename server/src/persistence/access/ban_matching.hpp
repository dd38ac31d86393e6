#pragma once

// Which ban applies to a user name and a client address, and two helpers the ban
// commands apply to the text an operator typed. Masks are normalised and matched by
// persistence/access/ban_masks.hpp. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "persistence/access/ban_rows.hpp"

namespace kestrum {

// The first row of `bans`, in its order, that applies at `now` (ban_applies, with its
// masks normalised). Later rows are not looked at.
// The answer is a copy of the row with both masks normalised (an absent or empty mask
// is "*"), an empty admin shown as "?" and an empty reason as "n/a". A caller that has
// no rows passes an empty span; the answer is then none.
[[nodiscard]] std::optional<LinkBanRow> find_matching_ban(std::span<const LinkBanRow> bans,
                                                          std::string_view user_name,
                                                          std::string_view address,
                                                          std::int64_t now);

// Whether a ban has expired by `now`: an expiry before now (0 never expires). Such a ban
// applies to nobody, so a reader skips it before it looks at the masks.
[[nodiscard]] constexpr bool ban_expired(std::int64_t expires_at, std::int64_t now) noexcept {
  return expires_at > 0 && expires_at < now;
}

// Whether a ban of these masks and expiry applies to `user_name` at `address` at `now`:
// it has not expired, its address mask matches `address` or else its user mask matches
// `user_name` (ban_masks.hpp), and it is in force: its expiry is 0 (never) or not before
// now (a ban that expires this very second still applies). A negative expiry, which no
// writer stores (a damaged row, or a peer's), is not in force either: the matching ban is
// skipped, never fatal for the check, with the line
// "KESTRUM_BAN_SKIPPED negative-expiry user_mask=<mask> address_mask=<mask> expires_at=<n>".
// Both ban readers, the stored bans' (match_active_ban) and a snapshot's, decide so.
[[nodiscard]] bool ban_applies(std::string_view user_name, std::string_view address,
                               std::string_view user_mask, std::string_view address_mask,
                               std::int64_t expires_at, std::int64_t now);

// The same form of a stored ban found to apply (match_active_ban, ban_store.hpp): its
// masks as stored, "*" for an empty one, an empty admin as "?" and an empty reason as
// "n/a"; the id is left out, as linked servers name bans by their masks.
[[nodiscard]] LinkBanRow applied_ban_row(BanRecord ban);

// True for a typed mask that looks like an IPv6 pattern but has no canonical address
// form (such as "2001:db8:*"), which the ban commands refuse as unusable. The text is
// trimmed and stripped of surrounding double quotes; of "user!address" only the address
// part counts. False when that part has no ":" or is an IPv6 address or prefix. With a
// "!" the answer is then true; without one, true only when every character is a
// hexadecimal digit or one of "*-./:?".
[[nodiscard]] bool is_ipv6_ban_address(std::string_view text);

// The target to store for a typed ban target: the text trimmed of white space; a bare
// IPv6 address becomes its /64 network ("2001:db8:1:2:3::4" gives "2001:db8:1:2::/64"),
// so that the ban outlives the host part a client picks anew; anything else (an IPv4
// address, a prefix, a pattern, a name, "user!address") stays as it is. The ban commands
// apply it to what an operator typed, the administration page to the address it bans.
[[nodiscard]] std::string widen_ipv6_ban_target(std::string_view text);

} // namespace kestrum
