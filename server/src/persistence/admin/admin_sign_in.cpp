/*
 * Checks an administrator sign-in, re-checks the credential behind an earlier one, and builds new
 * credentials. Sign-in and re-check run the stored hash text through the same digest helper, so
 * the digest returned by the first can later be passed to the second as its fingerprint. Results
 * have two levels: the outer one carries a store error, the inner optional is empty for a refusal,
 * so callers must test both.
 */
#include "persistence/admin/admin_sign_in.hpp"

#include <utility>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "encoding/utf8.hpp"
#include "persistence/admin/admin_credential.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/passwords/password_hash.hpp"

namespace kestrum {
namespace {

// Digests the bytes of the hash text as stored, so the same password hashed again into a different
// text gives a different digest.
std::array<std::uint8_t, 32> hash_digest(std::string_view hash) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(hash.data()), hash.size(), digest.data());
  return digest;
}

constexpr std::size_t kAdminPasswordMaxBytes = 1024;

} // namespace

std::expected<std::optional<AdminSignIn>, AccountStoreError>
check_admin_sign_in(const Database& db, std::string_view user_name, std::string_view password) {
  auto credential = authenticate_admin_credential(db, user_name, password);
  if (!credential) {
    return std::unexpected(std::move(credential.error()));
  }
  if (!*credential) {
    return std::optional<AdminSignIn>{};
  }
  AdminSignIn sign_in;
  sign_in.username = std::move((*credential)->username);
  sign_in.password_hash_digest = hash_digest((*credential)->password_hash);
  return sign_in;
}

std::expected<std::optional<AdminSignIn>, AccountStoreError>
load_admin_identity_if_current(const Database& db,
                               const std::array<std::uint8_t, 32>& fingerprint) {
  auto credential = load_admin_credential(db);
  if (!credential) {
    return std::unexpected(std::move(credential.error()));
  }
  if (!*credential) {
    return std::optional<AdminSignIn>{};
  }
  const auto digest = hash_digest((*credential)->password_hash);
  // The result is 0 only when all 32 bytes agree; the time taken does not reveal where the first
  // difference lies.
  if (CRYPTO_memcmp(digest.data(), fingerprint.data(), digest.size()) != 0) {
    return std::optional<AdminSignIn>{};
  }
  return AdminSignIn{std::move((*credential)->username), digest};
}

std::expected<StoredAdminCredential, AccountStoreError>
prepare_admin_credential(std::string_view user_name, std::string_view password) {
  if (auto valid = validate_user_name(user_name, true); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // The limit counts bytes: 342 three-byte characters are 1026 bytes and are refused. These checks
  // come before hashing, so refused input never costs an Argon2id run.
  if (password.empty() || password.size() > kAdminPasswordMaxBytes ||
      !encoding::is_valid_utf8(password) || encoding::has_control_character(password)) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidPassword));
  }
  auto hash = hash_password(password);
  if (!hash) {
    return std::unexpected(std::move(hash.error()));
  }
  return StoredAdminCredential{std::string(user_name), std::move(*hash)};
}

} // namespace kestrum
