#pragma once

// A fixed Ed25519 owner key for the vwb tests, made from a one-byte seed, that signs the
// owner proofs a registry checks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "vwb/records/backup_key_columns.hpp"

namespace kestrum::testing {

class SigningKey {
public:
  explicit SigningKey(std::uint8_t seed_byte) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    std::size_t length = public_.size();
    EVP_PKEY_get_raw_public_key(key_.get(), public_.data(), &length);
  }
  [[nodiscard]] std::string public_hex() const { return hex_encode(key_bytes(public_)); }
  [[nodiscard]] std::string sign_hex(std::string_view message) const {
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                         &EVP_MD_CTX_free);
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(context.get(), signature.data(), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return hex_encode(key_bytes(signature));
  }

private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  BackupKey32 public_{};
};

} // namespace kestrum::testing
