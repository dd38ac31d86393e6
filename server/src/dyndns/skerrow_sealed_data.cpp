#include "dyndns/skerrow_sealed_data.hpp"

#include <optional>

#include "encoding/base64.hpp"
#include "encoding/utf8.hpp"
#include "persistence/sealing/app_secret.hpp"

namespace kestrum {
namespace {

SkerrowError storage_error() { return SkerrowError{SkerrowError::Kind::Storage, {}, {}}; }

} // namespace

std::expected<std::string, SkerrowError> seal_provider_text(const Database& db,
                                                            std::string_view text) {
  auto cipher = get_or_create_application_secret(db);
  if (!cipher) {
    return std::unexpected(storage_error());
  }
  auto sealed = seal_secret(*cipher, text);
  if (!sealed) {
    return std::unexpected(storage_error());
  }
  return encoding::encode_base64(*sealed);
}

std::expected<SecretBytes, SkerrowError> open_sealed_provider_bytes(const Database& db,
                                                                    std::string_view sealed) {
  const std::optional<std::string> bytes = encoding::decode_base64(sealed);
  if (!bytes || bytes->size() < kSealNonceBytes) {
    return std::unexpected(storage_error());
  }
  auto cipher = get_or_create_application_secret(db);
  if (!cipher) {
    return std::unexpected(storage_error());
  }
  auto opened = open_sealed_secret(*cipher, *bytes);
  if (!opened) {
    return std::unexpected(storage_error());
  }
  return std::move(*opened);
}

std::expected<ProviderCredentials, SkerrowError>
unseal_provider_text(const Database& db, const skerrow::StoredAccount& account) {
  auto opened = open_sealed_provider_bytes(db, account.password);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  if (!encoding::is_valid_utf8(opened->view())) {
    return std::unexpected(storage_error());
  }
  return ProviderCredentials(account.email, std::string(opened->view()));
}

std::expected<SecretBytes, SkerrowError> open_sealed_private_key(const Database& db,
                                                                 std::string_view sealed) {
  auto opened = open_sealed_provider_bytes(db, sealed);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  if (opened->size() != kX25519KeyBytes) {
    return std::unexpected(storage_error());
  }
  return std::move(*opened);
}

} // namespace kestrum
