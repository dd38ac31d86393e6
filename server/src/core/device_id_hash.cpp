#include "core/device_id_hash.hpp"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

#include "core/openssl_owners.hpp"
#include "encoding/hex_digits.hpp"

namespace kestrum {

std::string device_id_hash(std::string_view source) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  const EvpMdCtxPtr context(EVP_MD_CTX_new());
  const bool ok =
      context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(context.get(), kDeviceIdLabel.data(), kDeviceIdLabel.size()) == 1 &&
      EVP_DigestUpdate(context.get(), source.data(), source.size()) == 1 &&
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1;
  if (!ok || length != digest.size()) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return encoding::lower_hex(digest);
}

} // namespace kestrum
