#pragma once

// Ban masks: how the two sides of a ban (a user-name mask and an address mask) are
// normalised before they are stored or compared, and how a user name and a client
// address are matched against them.
//
// A mask is text. "*" on either side means "this side names nothing": it is what an
// absent or empty side normalises to, and it never matches anything (so a ban that names
// only a user is matched by the name alone, one that names only an address by the
// address alone). Every function is pure and thread-safe.
//
// Address masks take these forms, tested in this order by `ban_address_matches`:
//   an IPv6 address or IPv6 prefix ("2001:db8::/32"), stored in canonical text;
//   an IPv4 range "a.b.c.d-e.f.g.h" (bounds inclusive);
//   an IPv4 prefix "a.b.c.d/n";
//   otherwise a glob over the address text ("10.0.*", "10.0.0.1").

#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

enum class BanMaskSide : bool { UserName, Address };

// One side of a ban as the ban operations store and compare it: the text ("*" when
// absent) trimmed of Unicode white space and lower-cased with the full Unicode mapping;
// an empty result or "*" gives "*". On the address side "*.*", "*.*.*" and "*.*.*.*"
// also give "*", and a text that `normalize_address_mask` accepts becomes its canonical
// form.
[[nodiscard]] std::string normalize_ban_mask_part(std::optional<std::string_view> text,
                                                  BanMaskSide side);

// The canonical text of an IPv6 address or IPv6 prefix, or none. White space around the
// text is ignored. An address gives its RFC 5952 text; "address/n" with n made of ASCII
// digits only and at most 128 gives the network address (host bits cleared) in that
// text, "/" and n in decimal: " 2001:DB8:0:0::1/32 " gives "2001:db8::/32". Every IPv4
// text is refused, so IPv4 masks are stored as typed (lower-cased).
[[nodiscard]] std::optional<std::string> normalize_address_mask(std::string_view text);

// Whether the client `address` (text) falls under the normalised address `mask`:
//   1. an IPv6 address or prefix mask: the address must parse (either family) and lie in
//      it; an IPv4 client never matches an IPv6 mask;
//   2. a mask with "-" whose two halves and the address parse as IPv4: the address lies
//      between the bounds, inclusive;
//   3. an IPv4 address, "/" and a prefix length: the address parses as IPv4 and its
//      first prefix bits equal the network's;
//   4. otherwise `wildcard_matches(address, mask)`.
[[nodiscard]] bool ban_address_matches(std::string_view address, std::string_view mask);

// Glob match of `text` against `pattern`, case-insensitive (both lower-cased with the
// full Unicode mapping, then compared by character): "?" matches one character, "*" any
// run of characters including none. False whenever either side is exactly "*".
[[nodiscard]] bool wildcard_matches(std::string_view text, std::string_view pattern);

// The two masks of a ban target as an operator or administrator types it.
struct BanMaskPair {
  std::string user_mask;
  std::string address_mask;

  friend bool operator==(const BanMaskPair&, const BanMaskPair&) = default;
};

// A ban target to its normalised pair of masks. The target is trimmed and lower-cased
// first. "user!address" splits at the first "!", each part normalised on its side
// ("alice!" gives (alice, *), "!10.0.0.1" gives (*, 10.0.0.1)). Without a "!", a
// target that `looks_like_address_mask` names an address (*, address), anything else a
// user (user, *). A target that names nothing gives (*, *); the store refuses to keep it.
[[nodiscard]] BanMaskPair parse_ban_mask(std::string_view target);
// `parse_ban_mask` of `target` written as one ban text, "user!address".
[[nodiscard]] std::string ban_mask_text(std::string_view target);

// Whether a ban of `masks` could take effect: each side is "*" or at most
// kMaxUserNameBytes bytes (login_names.hpp) with no control byte (below 0x20, 0x7F) and
// no space. No user name and no address text is longer or holds such a byte, so a ban
// with any other side would be kept and never match anyone.
[[nodiscard]] bool ban_masks_can_match(const BanMaskPair& masks);

// Whether a target without "!" names an address rather than a user. A text containing
// "." is address-like when it has only ASCII digits, ".", "-", "*" and "?" ("10.0.*",
// "10.0.0.5-10.0.0.9") or is an IPv4 address, "/" and a prefix length of at most 32
// ("10.0.0.0/8": it bans that network, see `ban_address_matches`). Any other text is
// address-like when `normalize_address_mask` accepts it (an IPv6 address or prefix).
[[nodiscard]] bool looks_like_address_mask(std::string_view text);

// Whether a ban target names an address in a form only Kestrum servers read: the text,
// trimmed and stripped of surrounding double quotes, or of "user!address" the address
// part, is an IPv6 address or prefix (`normalize_address_mask` accepts it), an IPv4 block
// with a usable prefix length ("10.0.0.0/8") or an IPv4 range ("10.0.0.5-10.0.0.9"). A
// single IPv4 address and an IPv4 glob ("10.0.*") are masks older peers read as well.
[[nodiscard]] bool ban_mask_has_address(std::string_view target);

// The key that identifies a ban by its two masks: the user side normalised, "!", the
// address side normalised. The same key as the stored-ban key read gives for a ban
// whose masks were stored normalised; a user-only ban of Alice gives "alice!*".
[[nodiscard]] std::string make_ban_key(std::optional<std::string_view> user_name,
                                       std::optional<std::string_view> address);

} // namespace kestrum
