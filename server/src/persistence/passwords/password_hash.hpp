#pragma once

// Password hashing: every password the server keeps is stored as an Argon2id hash in
// the PHC string format; accounts that came from RozuzUdo servers keep their credential
// in that server's legacy encoding, which is hashed, verified and exchanged instead of
// the password itself.
//
// PHC string grammar, as read by `parse_phc_string` (B64 is the standard base64
// alphabet without padding):
//   "$" id [ "$v=" decimal ] [ "$" name "=" value *( "," name "=" value ) ]
//          [ "$" salt [ "$" hash ] ]
//   id, name  1 to 32 of [a-z0-9-]          value  1 to 64 of [A-Za-z0-9/+.-]
//   decimal   digits without leading zeros, at most 2^32 - 1
//   salt      4 to 64 of [A-Za-z0-9/+.-]    hash   canonical B64, at least one byte
// Parameter names are unique. What `hash_password` writes, 97 characters:
//   "$argon2id$v=19$m=19456,t=2,p=1$" B64(16 salt bytes) "$" B64(32 output bytes)
//
// Legacy RozuzUdo encoding (`encode_legacy_password`), fixed by that server's format:
//   h1 = hex(MD5(input)); L = 15 + ((h1[0] XOR 10) mod 10)
//   h2 = HEX(MD5("pass-" h1)); h3 = hex(MD5("pass-" h2[0..L)))
//   result = h3[0..L) with each digit d written as the letter d + 55 ("0" -> "g")
// so the result has 15 to 24 characters, all in "a".."p".
//
// Cost: an Argon2id hash or verification allocates 19 MiB and runs two passes. Both
// block the calling thread (asynchronous callers use the blocking-work pool), and at
// most about one per hardware thread runs at a time in the whole process: further
// callers wait for a slot, so a burst of logins cannot exhaust memory. All functions
// are thread-safe. Passwords are never logged or kept.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// The parameters of every hash written now.
inline constexpr std::uint32_t kPasswordHashVersion = 19;
inline constexpr std::uint32_t kPasswordHashMemoryKib = 19456;
inline constexpr std::uint32_t kPasswordHashPasses = 2;
inline constexpr std::uint32_t kPasswordHashLanes = 1;
inline constexpr std::size_t kPasswordHashSaltBytes = 16;
inline constexpr std::size_t kPasswordHashOutputBytes = 32;

// A parsed PHC string. The views point into the parsed text and live as long as it.
struct PhcString {
  std::string_view algorithm;
  std::optional<std::uint32_t> version;
  std::vector<std::pair<std::string_view, std::string_view>> params; // in text order
  std::optional<std::string_view> salt;                              // as written (B64)
  std::optional<std::string> hash;                                   // decoded bytes
};

// None when `text` is not a PHC string by the grammar above.
[[nodiscard]] std::optional<PhcString> parse_phc_string(std::string_view text);

// The PHC text of an Argon2id hash of `password` under the current parameters and 16
// fresh salt bytes from OpenSSL's random generator, so two calls never give the same
// text. `PasswordHash` when the random source fails (nothing is hashed without fresh
// salt) or the Argon2 library refuses the input (a password of 2^32 bytes or more).
[[nodiscard]] std::expected<std::string, AccountStoreError>
hash_password(std::string_view password);

// Whether `password` matches the stored PHC text, using the algorithm ("argon2id",
// "argon2i" or "argon2d"), version (19 or 16; 19 when absent), parameters (m, t and p,
// nothing else), salt and hash the text names; the output is compared in constant time.
// `InvalidStoredAccount` when the text is not a PHC string. Every other defect answers
// false, never an error: an unknown algorithm or version, a missing or unknown
// parameter, a missing salt or hash, a hash outside 10 to 64 bytes, parameters the
// library refuses, and parameters beyond what verification will spend (more than
// 256 MiB of memory or 64 passes).
[[nodiscard]] std::expected<bool, AccountStoreError>
verify_password_hash(std::string_view stored, std::string_view password);

// True when `stored` is a PHC string that names "argon2id", version 19, exactly the
// three parameters m=19456, t=2 and p=1 (in any order), a salt and a 32-byte hash: the
// form `hash_password` writes. Decides whether a stored hash is rewritten after a
// successful login. Never fails: anything else is simply false.
[[nodiscard]] bool password_hash_has_current_params(std::string_view stored);

// ---- A hash still to be made ---------------------------------------------------------

// The stored hash of an account merged from a linked server before its Argon2id hash was
// made: the merge keeps the received credential only sealed, and the first login that
// matches the sealed copy makes the hash
// (persistence/accounts/password_verification.hpp). A PHC string naming an algorithm no
// verification knows, so a reader that does not look for it answers a mismatch and never
// accepts a password against it.
inline constexpr std::string_view kPendingPasswordHash = "$kestrum-pending";

[[nodiscard]] inline bool password_hash_pending(std::string_view stored) noexcept {
  return stored == kPendingPasswordHash;
}

// ---- The legacy RozuzUdo credential -------------------------------------------------

// The values of `user_link_sync`.`credential_encoding`.
inline constexpr std::string_view kRawCredentialEncoding = "raw";
inline constexpr std::string_view kRozuzudoCredentialEncoding = "rozuzudo_encoded";

// The legacy encoding of `password` (any bytes, the empty string included). Never fails.
[[nodiscard]] std::string encode_legacy_password(std::string_view password);

// The credential bytes exchanged with linked servers: with `raw` set the text unchanged;
// clear, the legacy encoding of the text's strict CP932 form, or of its UTF-8 bytes when
// CP932 cannot hold the text. Never fails.
[[nodiscard]] std::string encode_link_credential_text(std::string_view text, bool raw);

} // namespace kestrum
