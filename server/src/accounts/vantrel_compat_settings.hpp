#pragma once

// The login-by-key compatibility settings of users who come over from the earlier
// Vantrel server, and the derivation of a user name's tarnid token.
//
// Settings section "vantrel_compat" of `app_settings`, a JSON object:
//   "tarnidLoginEnabled"  login by tarnid token is allowed when this is the boolean
//                         true; any other value, or none, is off
//   "tarnidKey"           the server key, sealed under the application secret
//                         (app_secret.hpp, 28 bytes longer than the key) and written in
//                         standard Base64 with padding; a missing key, an empty string or
//                         a value of another type is "no key"
// Other keys are ignored on reading and kept on writing. A stored text that is not a
// JSON object reads as the empty object, with one diagnostic line; a member of the wrong
// type is simply off or absent. The key in the clear exists only as the argument of a
// save and inside one check (verify_tarnid_login), where it is wiped afterwards; it is
// never logged, returned or stored unsealed.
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
// Thread-safe. The database operations block (each opens its own connection);
// asynchronous callers run them on the blocking-work pool.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/vantrel_tarnid.hpp"
#include "json/json_value.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

inline constexpr std::string_view kVantrelCompatSection = "vantrel_compat";
inline constexpr std::string_view kTarnidLoginEnabledKey = "tarnidLoginEnabled";
inline constexpr std::string_view kTarnidKeyKey = "tarnidKey";

// The state reported to callers; the key itself is never reported.
struct VantrelCompatSettings {
  bool tarnid_login_enabled = false;
  bool tarnid_key_configured = false; // a non-empty "tarnidKey" string is stored

  friend bool operator==(const VantrelCompatSettings&, const VantrelCompatSettings&) = default;
};

// The state an object of the section describes.
[[nodiscard]] VantrelCompatSettings vantrel_compat_flags(const JsonValue::Object& document);

// The stored object on `connection`: the empty object when there is no row (or its value
// is NULL); the empty object and one line "KESTRUM_VANTREL_COMPAT_SETTINGS_DEGRADED
// error_id=invalid-document" when the stored text is not a JSON object. A database
// failure is Storage.
[[nodiscard]] std::expected<JsonValue::Object, AccountStoreError>
read_vantrel_compat_object(Connection& connection);

// The stored state, read in autocommit mode.
[[nodiscard]] std::expected<VantrelCompatSettings, AccountStoreError>
load_vantrel_compat_settings(const Database& database);

// Stores the switch and, when `key` is given and not empty, the key sealed; without a
// key the stored one stays (a key cannot be removed here). Every other stored key is
// kept. The read, the write (revision 1 for a new row, else one more, with the time and
// `updater`) and the read-back run in one BEGIN IMMEDIATE transaction; the answer is the
// state read back. The application cipher is obtained before the transaction; any
// failure rolls back and changes nothing.
[[nodiscard]] std::expected<VantrelCompatSettings, AccountStoreError>
save_vantrel_compat_settings(const Database& database, bool enabled,
                             std::optional<std::string_view> key, std::string_view updater);

// Whether `presented` is the tarnid token of `user_name`: false while the feature is off
// or no key is stored (the key is then not read); otherwise the key is decoded and
// opened with the application secret: a key that is not Base64, is shorter than its
// nonce, does not open or is not UTF-8 is InvalidCiphertext; a database failure is its
// error. True exactly when `presented` equals the token byte for byte; a name without a
// token answers false. Each call reads the settings afresh.
[[nodiscard]] std::expected<bool, AccountStoreError>
verify_tarnid_login(const Database& database, std::string_view user_name,
                    std::string_view presented);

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

// The login's tarnid check over verify_tarnid_login on `database`.
class SettingsTarnidVerifier final : public TarnidVerifier {
public:
  explicit SettingsTarnidVerifier(Database database) : database_(std::move(database)) {}
  [[nodiscard]] std::expected<bool, AccountStoreError>
  check(std::string_view user_name, std::string_view password) const override {
    return verify_tarnid_login(database_, user_name, password);
  }

private:
  Database database_;
};

} // namespace kestrum
