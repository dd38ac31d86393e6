/*
 * Turns a secret text into Base64 ciphertext for the stored record and back again. Both directions
 * take their cipher from admin_https_cipher, which folds its cause of failure into Storage.
 * Sealing runs cipher, seal, encode; opening runs decode, cipher, open, then the UTF-8 check.
 */
#include "admin_https/admin_https_sealed_text.hpp"

#include <optional>
#include <utility>

#include "encoding/base64.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {

std::expected<ApplicationCipher, AdminHttpsError> admin_https_cipher(const Database& db) {
  auto cipher = get_or_create_application_secret(db);
  if (!cipher) {
    return std::unexpected(AdminHttpsError::Storage);
  }
  return std::move(*cipher);
}

std::expected<std::string, AdminHttpsError> seal_text_to_base64(const Database& db,
                                                                std::string_view text) {
  auto cipher = admin_https_cipher(db);
  if (!cipher) {
    return std::unexpected(cipher.error());
  }
  auto sealed = seal_secret(*cipher, text);
  if (!sealed) {
    return std::unexpected(AdminHttpsError::Storage);
  }
  std::string encoded = encoding::encode_base64(*sealed);
  wipe_secret(*sealed);
  return encoded;
}

std::expected<SecretBytes, AdminHttpsError> open_base64_sealed_text(const Database& db,
                                                                    std::string_view sealed_text) {
  std::optional<std::string> sealed = encoding::decode_base64(sealed_text);
  if (!sealed) {
    return std::unexpected(AdminHttpsError::Storage);
  }
  auto cipher = admin_https_cipher(db);
  if (!cipher) {
    // The decoded bytes are wiped on this early exit too; every path after a successful decode
    // wipes them once.
    wipe_secret(*sealed);
    return std::unexpected(cipher.error());
  }
  auto opened = open_sealed_secret(*cipher, *sealed);
  wipe_secret(*sealed);
  // `opened` is tested first because view() may only be reached through a value.
  if (!opened || !encoding::is_valid_utf8(opened->view())) {
    return std::unexpected(AdminHttpsError::Storage);
  }
  return std::move(*opened);
}

} // namespace kestrum
