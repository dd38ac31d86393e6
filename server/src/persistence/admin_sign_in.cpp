/*
 * Maps credential lookups to sign-in results and validates input for a new credential. A sign-in
 * yields the stored name plus a digest of the stored hash text; the re-check recomputes that
 * digest from the current credential and answers only while the two agree. Errors from the store,
 * the name check and the hashing are moved on to the caller unchanged.
 */
#include "persistence/admin_sign_in.hpp"

#include <utility>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "encoding/utf8.hpp"
#include "persistence/admin_credential.hpp"
#include "persistence/login_names.hpp"
#include "persistence/password_hash.hpp"

namespace kestrum {
namespace {

std::array<std::uint8_t, 32> hash_digest(std::string_view hash) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(hash.data()), hash.size(), digest.data());
  return digest;
}

constexpr std::size_t kAdminPasswordMaxBytes = 1024;

// Control characters of C0, DEL and C1; `text` is valid UTF-8.
bool admin_password_has_control(std::string_view text) {
  // Works on bytes, which is enough because bytes below 0x80 occur in valid UTF-8 only as whole
  // characters, never inside a longer one.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      return true;
    }
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // Only the upper bound needs a test, since a byte following C2 in valid UTF-8 is at least
      // 0x80. U+0085 (C2 85) is caught; U+00A0 (C2 A0) passes.
      return true;
    }
  }
  return false;
}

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
  // No stored credential gives the same empty answer as a changed one, so a session loses its
  // identity in both cases.
  if (!*credential) {
    return std::optional<AdminSignIn>{};
  }
  const auto digest = hash_digest((*credential)->password_hash);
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
  // The order matters: the control-character scan relies on valid UTF-8, and short-circuiting
  // keeps it from running on anything else.
  if (password.empty() || password.size() > kAdminPasswordMaxBytes ||
      !encoding::is_valid_utf8(password) || admin_password_has_control(password)) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidPassword));
  }
  auto hash = hash_password(password);
  if (!hash) {
    return std::unexpected(std::move(hash.error()));
  }
  return StoredAdminCredential{std::string(user_name), std::move(*hash)};
}

} // namespace kestrum
