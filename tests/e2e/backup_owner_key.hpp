#pragma once

// What an end-to-end backup client needs to bind an owner: an Ed25519 owner key made
// from a fixed seed byte, and its 9337 proof for a 9336 owner listing "<challenge>
// <ledger key> ...": the label, a zero byte, the ledger key and the challenge, signed.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "e2e/hex_text.hpp"

namespace kestrum::e2e {

// An Ed25519 key made from a fixed seed byte (all 32 seed bytes the same): its raw public
// key and raw signatures. The server's vwb tests sign with it too.
class SeededEd25519Key {
public:
  explicit SeededEd25519Key(unsigned char seed_byte) {
    std::array<unsigned char, 32> seed{};
    seed.fill(seed_byte);
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  }
  // The 32 bytes of the public key.
  [[nodiscard]] std::string public_bytes() const {
    std::array<unsigned char, 32> raw{};
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length);
    return {reinterpret_cast<const char*>(raw.data()), length};
  }
  // The 64 bytes of the signature of `message`.
  [[nodiscard]] std::string sign(std::string_view message) const {
    std::array<unsigned char, 64> signature{};
    std::size_t length = signature.size();
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                         &EVP_MD_CTX_free);
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(context.get(), signature.data(), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return {reinterpret_cast<const char*>(signature.data()), length};
  }

private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

class BackupOwnerKey {
public:
  explicit BackupOwnerKey(unsigned char seed_byte) : key_(seed_byte) {}
  [[nodiscard]] std::string public_hex() const { return hex_of(key_.public_bytes()); }
  [[nodiscard]] std::string owner_proof(std::string_view listing) const {
    std::string message = "kestrum-vwb-owner-proof-v1";
    message.push_back('\0');
    message += bytes_of_hex(listing.substr(65, 32)) + bytes_of_hex(listing.substr(0, 64));
    return public_hex() + " " + hex_of(key_.sign(message));
  }

private:
  SeededEd25519Key key_;
};

} // namespace kestrum::e2e
