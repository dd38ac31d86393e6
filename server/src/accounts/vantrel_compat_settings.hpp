#pragma once

// The login-by-key compatibility settings of users who come over from the earlier
// Vantrel server, and the derivation of a user name's tarnid token.
//
// Settings section "vantrel_compat" of `app_settings`, a JSON object:
//   "tarnidLoginEnabled"  bool, default false: login by tarnid token is allowed
//   "tarnidKey"           text, absent by default: the server key, sealed under the
//                         application secret (app_secret.hpp) and written in standard
//                         Base64 with padding
// Other keys are ignored on reading. The key in the clear exists only inside one check
// (SettingsTarnidVerifier) and is wiped afterwards; it is never logged.
//
// Token of a user name under a key (both UTF-8 text; both must have a CP932 form):
//   cipher key = SHA-1(CP932(key)), 20 bytes
//   register   = RC6-32/20/20 encryption of sixteen zero bytes under the cipher key
//   output     = CP932(name) encrypted with RC6 in 8-bit cipher feedback mode: per name
//                byte, encrypt the register, XOR the first byte of the result with the
//                name byte, shift the register left one byte and put the output byte last
//   token      = standard Base64 of the output (4 * ceil(n / 3) characters for n bytes)
// No case folding anywhere: names that differ in case have different tokens.
//
// Thread-safe: everything here is pure except the reads, which use the caller's
// connection (read_vantrel_compat_document) or a connection of their own (the verifier).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/vantrel_tarnid.hpp"
#include "json/json_document.hpp"
#include "persistence/account_store_error.hpp"
#include "persistence/database.hpp"
#include "persistence/sqlite.hpp"

namespace kestrum {

inline constexpr std::string_view kVantrelCompatSection = "vantrel_compat";

struct VantrelCompatDocument {
  bool tarnid_login_enabled = false;
  std::optional<std::string> tarnid_key; // sealed, Base64

  friend bool operator==(const VantrelCompatDocument&, const VantrelCompatDocument&) = default;
  static const JsonDocumentType<VantrelCompatDocument>& json_type();
};

// The stored settings on `connection`: the defaults when there is no row (or its value is
// NULL); the defaults and one line "KESTRUM_VANTREL_COMPAT_SETTINGS_DEGRADED
// error_id=invalid-document" when the stored text is not a valid document. A database
// failure is Storage.
[[nodiscard]] std::expected<VantrelCompatDocument, AccountStoreError>
read_vantrel_compat_document(Connection& connection);

// The RC6 block cipher with 32-bit words and 20 rounds, keyed once. Keys of any length
// up to 255 bytes; a block is 16 bytes, read and written as four little-endian words.
class Rc6Cipher {
public:
  using Block = std::array<std::uint8_t, 16>;
  explicit Rc6Cipher(std::string_view key) noexcept;
  [[nodiscard]] Block encrypt(const Block& plain) const noexcept;

private:
  std::array<std::uint32_t, 44> round_keys_{};
};

// The tarnid token of `user_name` under the server key `key` in the clear; none when
// either has no CP932 form.
[[nodiscard]] std::optional<std::string> compute_tarnid_token(std::string_view user_name,
                                                              std::string_view key);

// The tarnid check over the settings of `database`: each check opens a connection,
// reads the settings (nothing is cached, so a change applies to the next check) and
// answers false while the feature is off, no key is stored or the stored key is empty.
// Otherwise the key is decoded and opened with the application secret; a key that is
// not Base64, is shorter than its nonce, does not open or is not UTF-8 is
// InvalidCiphertext; a database failure is its error. True exactly when `password` is
// byte for byte the token of `user_name`; a name without a token answers false.
class SettingsTarnidVerifier final : public TarnidVerifier {
public:
  explicit SettingsTarnidVerifier(Database database) : database_(std::move(database)) {}
  [[nodiscard]] std::expected<bool, AccountStoreError>
  check(std::string_view user_name, std::string_view password) const override;

private:
  Database database_;
};

} // namespace kestrum
