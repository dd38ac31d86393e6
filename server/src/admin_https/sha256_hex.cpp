/*
 * Hashes the bytes in one EVP_Digest call into a buffer sized for the largest digest, then encodes
 * only the bytes OpenSSL reports, 32 for SHA-256.
 */
#include "admin_https/sha256_hex.hpp"

#include <array>
#include <span>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "encoding/hex_digits.hpp"

namespace kestrum {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  return encoding::lower_hex(std::span(digest.data(), size));
}

} // namespace kestrum
