#pragma once

// The one user-name rule of the server. Every place that accepts a user name from
// outside (a login or registration, a command naming a user, an administration
// request, a link's sync dump, an import, the stored administrator credential) checks
// it with `validate_user_name`.
//
// Two modes. ASCII mode admits only ASCII letters, digits and the nine characters
// $ - @ [ ] ^ _ { }. Two-byte mode admits any text that CP932 can carry, except the
// ideographic space (U+3000), a rich-text header ("{\rtf" in any ASCII letter case,
// anywhere), characters below U+0022 and U+007F, and names shaped like an address:
// made only of digits and . - * ? with at least one dot ("10.0.*.*"), or an IPv4 or
// IPv6 address, optionally followed by "/" and a prefix length valid for it. In both
// modes a name has 1 to 50 bytes (bytes, not characters).
//
// Pure and thread-safe.

#include <cstddef>
#include <expected>
#include <string_view>

#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// The longest user name, in bytes, in either mode.
inline constexpr std::size_t kMaxUserNameBytes = 50;
// How many characters of a refused name an answer shows: enough to tell which it was,
// few enough that the answer fits a frame whatever was sent.
inline constexpr std::size_t kShownRefusedNameChars = 64;

// The process-wide user-name mode: true for the two-byte mode. The service start sets it
// from the stored login settings (`allowTwoByteUsername`), and the administration API
// sets it again after it has stored new login settings. Callers that check a name in
// the configured mode read it at the moment of the check and never keep a copy. An
// atomic flag: any thread may read or set it. Off (ASCII mode) until it is first set.
[[nodiscard]] bool allow_two_byte_username() noexcept;
void set_allow_two_byte_username(bool allowed) noexcept;

// Nothing when `name` (UTF-8 text in two-byte mode) is acceptable in the chosen mode;
// `InvalidAccountInput` otherwise, without saying which rule refused it.
[[nodiscard]] std::expected<void, AccountStoreError> validate_user_name(std::string_view name,
                                                                        bool two_byte_mode);

} // namespace kestrum
