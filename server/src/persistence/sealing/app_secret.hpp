#pragma once

// The installation secret and sealed values.
//
// Credentials that the server must use again in the clear (link credentials, linked
// server passwords, guild peer keys, the SMTP password, ...) are stored only sealed.
// One random 32-byte secret per installation, kept in `application_secrets` under the
// name "application-secret-v1" and created the first time it is needed, is the key of
// an AES-256-GCM cipher. Restoring a backup of the main database restores its secret
// with it; a database without the row gets a new secret, and values sealed under the
// old one no longer open.
//
// Sealed value layout (every seal draws a fresh random nonce, so sealing the same value
// twice gives different bytes):
//   sealed = nonce (12 bytes) ciphertext (as long as the plaintext) tag (16 bytes)
// AES-256-GCM, empty associated data; a sealed value is exactly 28 bytes longer than
// its plaintext.
//
// Secrets in memory: the cipher overwrites its key with zeros when destroyed, opened
// plaintexts come back as SecretBytes, which does the same with its bytes, and every
// temporary copy made here (the secret read from the database, a partly decrypted
// buffer that failed authentication) is overwritten before it is released.

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "persistence/database/database.hpp"
#include "persistence/passwords/secret_bytes.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

inline constexpr std::string_view kApplicationSecretName = "application-secret-v1";
inline constexpr std::size_t kApplicationSecretBytes = 32;
inline constexpr std::size_t kSealNonceBytes = 12;
inline constexpr std::size_t kSealTagBytes = 16;
inline constexpr std::size_t kSealOverheadBytes = kSealNonceBytes + kSealTagBytes;

// An AES-256-GCM cipher keyed with the installation secret. Immutable once built and
// safe to use from several threads at once (each operation uses its own OpenSSL
// context). Copies hold their own copy of the key; every copy wipes it when destroyed.
class ApplicationCipher {
public:
  // InvalidStoredSecret unless `key` is exactly 32 bytes and OpenSSL accepts it.
  [[nodiscard]] static std::expected<ApplicationCipher, AccountStoreError>
  from_key(std::string_view key);

  ApplicationCipher(const ApplicationCipher&) = default;
  ApplicationCipher& operator=(const ApplicationCipher&) = default;
  ~ApplicationCipher();

private:
  friend std::expected<std::string, AccountStoreError> seal_secret(const ApplicationCipher& cipher,
                                                                   std::string_view plaintext);
  friend std::expected<SecretBytes, AccountStoreError>
  open_sealed_secret(const ApplicationCipher& cipher, std::string_view sealed);
  friend std::expected<std::string, AccountStoreError>
  console_link_credential(const ApplicationCipher& cipher);

  ApplicationCipher() = default;
  std::array<unsigned char, kApplicationSecretBytes> key_{};
};

// The cipher of the installation secret, creating the secret when the database has
// none. Reads the row on every call (no cache); opens its own connection and blocks.
//   - The row is looked up in autocommit mode; when it is missing, the lookup runs again
//     inside BEGIN IMMEDIATE and only then are 32 bytes drawn from OpenSSL's random
//     generator and inserted. Two threads or processes racing on a new database
//     therefore create exactly one secret, and both get a cipher over it.
//   - Storage: the connection, a lookup, the transaction or the insert failed (also a
//     stored secret that is not a BLOB); nothing was created.
//   - InvalidStoredSecret: the stored secret is not 32 bytes long; the row is left as it
//     is, and every later call fails the same way until it is repaired by hand.
//   - Encryption: the random generator failed; no secret is made from anything else.
[[nodiscard]] std::expected<ApplicationCipher, AccountStoreError>
get_or_create_application_secret(const Database& db);
// The same over an open connection (outside any transaction of the caller's), or over a
// leased one, which keeps the lookup's statement prepared for its next holder.
[[nodiscard]] std::expected<ApplicationCipher, AccountStoreError>
get_or_create_application_secret(Connection& connection);
[[nodiscard]] std::expected<ApplicationCipher, AccountStoreError>
get_or_create_application_secret(ConnectionLease& lease);

// Seals `plaintext` under a fresh random nonce. Encryption when the random generator or
// the cipher fails. The result is ciphertext; callers that must not keep it around after
// writing it may wipe it with wipe_secret.
[[nodiscard]] std::expected<std::string, AccountStoreError>
seal_secret(const ApplicationCipher& cipher, std::string_view plaintext);
// seal_secret under the installation's secret (get_or_create_application_secret, on a
// connection of its own); the errors of either.
[[nodiscard]] std::expected<std::string, AccountStoreError>
seal_with_application_secret(const Database& db, std::string_view plaintext);

// Opens a sealed value. InvalidCiphertext when it is shorter than the nonce and tag
// (28 bytes), when the tag does not verify (another installation's secret, any altered
// or truncated byte) or when decryption fails otherwise; no plaintext is returned or
// left behind then.
[[nodiscard]] std::expected<SecretBytes, AccountStoreError>
open_sealed_secret(const ApplicationCipher& cipher, std::string_view sealed);

// The console user's credential in the records linked servers are told of: twelve
// characters, seven lower-case letters, "_" and four more, drawn from a keyed hash of a
// fixed label under the installation secret. Nothing new is stored, a restart gives the
// same text and two installations differ. A secret: never logged. Encryption when the
// hash fails.
[[nodiscard]] std::expected<std::string, AccountStoreError>
console_link_credential(const ApplicationCipher& cipher);

} // namespace kestrum
