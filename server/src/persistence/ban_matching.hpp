#pragma once

// Which ban applies to a user name and a client address, and two helpers the ban
// commands apply to the text an operator typed. Masks are normalised and matched by
// persistence/ban_masks.hpp. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum {

// One ban of the snapshot the account store hands out for matching. The matcher reads
// the two masks and the expiry; the other fields are carried into the match unchanged.
struct BanSnapshotRecord {
  std::optional<std::string> user_mask;
  std::optional<std::string> address_mask;
  std::int64_t expires_at = 0; // Unix seconds; 0 = never; negative = unusable, skipped
  std::string admin;           // who set the ban
  std::string id;              // the ban's identifier text
  std::string reason;
  std::int64_t banned_at = 0;
  std::int64_t last_attempt = 0;
  std::string using_value;
  std::int64_t tries = 0;

  friend bool operator==(const BanSnapshotRecord&, const BanSnapshotRecord&) = default;
};

// The ban that applies: a copy of the record with both masks normalised (an absent or
// empty mask is "*"), an empty admin shown as "?" and an empty reason as "n/a".
struct BanMatch {
  std::string user_mask;
  std::string address_mask;
  std::int64_t expires_at = 0;
  std::string admin;
  std::string id;
  std::string reason;
  std::int64_t banned_at = 0;
  std::int64_t last_attempt = 0;
  std::string using_value;
  std::int64_t tries = 0;

  friend bool operator==(const BanMatch&, const BanMatch&) = default;
};

// The first record of `snapshot`, in its order, that is in force at `now` and matches:
// a record whose expiry is negative, or non-zero and before now, is skipped (a ban that
// expires this very second still applies); a record matches when its address mask
// matches `address` or else its user mask matches `user_name` (ban_masks.hpp). Later
// records are not looked at. A caller that has no snapshot passes an empty span; the
// answer is then none.
[[nodiscard]] std::optional<BanMatch> find_matching_ban(std::span<const BanSnapshotRecord> snapshot,
                                                        std::string_view user_name,
                                                        std::string_view address, std::int64_t now);

// True for a typed mask that looks like an IPv6 pattern but has no canonical address
// form (such as "2001:db8:*"), which the ban commands refuse as unusable. The text is
// trimmed and stripped of surrounding double quotes; of "user!address" only the address
// part counts. False when that part has no ":" or is an IPv6 address or prefix. With a
// "!" the answer is then true; without one, true only when every character is a
// hexadecimal digit or one of "*-./:?".
[[nodiscard]] bool is_ipv6_ban_address(std::string_view text);

} // namespace kestrum
