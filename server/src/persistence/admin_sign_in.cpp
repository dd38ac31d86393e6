#include "persistence/admin_sign_in.hpp"

#include <utility>

#include <openssl/sha.h>

#include "persistence/admin_credential.hpp"

namespace kestrum {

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
  const std::string& hash = (*credential)->password_hash;
  SHA256(reinterpret_cast<const unsigned char*>(hash.data()), hash.size(),
         sign_in.password_hash_digest.data());
  return sign_in;
}

} // namespace kestrum
