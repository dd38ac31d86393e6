/*
 * Stretches one secret and user name into a fixed-length password by computing keyed digests block
 * after block and mapping accepted bytes to characters. One message buffer serves all blocks: it
 * is cut back to its base before each counter byte is added, so counters never pile up.
 */
#include "admin/management/generated_password.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "encoding/unicode_case.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {
namespace {

constexpr unsigned kLastBlock = 254;
constexpr unsigned char kFirstSkippedByte = 224;

} // namespace

std::optional<std::string> derive_generated_password(std::string_view secret, std::string_view username) {
  static_assert(kGeneratedPasswordAlphabet.size() == 56);
  // The 30 bytes include the trailing NUL, which separates the label from the name; a length taken
  // from the C string would drop it.
  static_assert(kGeneratedPasswordLabel.size() == 30);
  std::string message(kGeneratedPasswordLabel);
  message += encoding::unicode_lowercase(username);
  const std::size_t base = message.size();
  std::string password;
  password.reserve(kGeneratedPasswordLength);
  std::array<unsigned char, EVP_MAX_MD_SIZE> block{};
  for (unsigned k = 0; k <= kLastBlock && password.size() < kGeneratedPasswordLength; ++k) {
    message.resize(base);
    if (k > 0) {
      message.push_back(static_cast<char>(k));
    }
    unsigned length = 0;
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), block.data(),
             &length) == nullptr) {
      wipe_secret(message);
      wipe_secret(password);
      return std::nullopt;
    }
    for (unsigned i = 0; i < length && password.size() < kGeneratedPasswordLength; ++i) {
      // Byte 223 gives 223 mod 56 = 55, the last character; accepting 224 would wrap to 0 and
      // favour the early letters.
      if (block[i] < kFirstSkippedByte) {
        password.push_back(kGeneratedPasswordAlphabet[block[i] % kGeneratedPasswordAlphabet.size()]);
      }
    }
  }
  password.resize(kGeneratedPasswordLength, 'a');
  wipe_secret(message);
  OPENSSL_cleanse(block.data(), block.size());
  return password;
}

} // namespace kestrum
