#pragma once

// The provider's side of a device registration for tests: seals a password to a device
// key under an ephemeral key, as the provider does (the envelope of sealed_password.hpp).

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/x25519_hkdf.hpp"
#include "dyndns/sealed_password.hpp"
#include "encoding/base64.hpp"

namespace kestrum::testing {

inline std::span<const unsigned char> envelope_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The provider's side of a device registration: seals `password` to the device's public
// key under an ephemeral key, as the provider does.
struct EnvelopeMaker {
  X25519Key device_private{};
  X25519Key ephemeral_private{};
  std::array<unsigned char, 12> nonce{};

  EnvelopeMaker() {
    for (std::size_t i = 0; i < 32; ++i) {
      device_private[i] = static_cast<unsigned char>(i + 1);
      ephemeral_private[i] = static_cast<unsigned char>(200 - i);
    }
    for (std::size_t i = 0; i < nonce.size(); ++i) {
      nonce[i] = static_cast<unsigned char>(0xA0 + i);
    }
  }

  [[nodiscard]] SealedPassword seal(std::string_view password, std::string_view associated) const {
    const X25519Key ephemeral_public = x25519_public_key(ephemeral_private);
    const X25519Key device_public = x25519_public_key(device_private);
    X25519Key shared{};
    EXPECT_TRUE(x25519_agree(ephemeral_private, device_public, shared));
    std::string info(kSealedPasswordLabel);
    info.append(reinterpret_cast<const char*>(ephemeral_public.data()), 32);
    info.append(reinterpret_cast<const char*>(device_public.data()), 32);
    std::array<unsigned char, 32> key{};
    EXPECT_TRUE(hkdf_sha256({}, shared, envelope_bytes(info), key));

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    std::string sealed(password.size() + 16, '\0');
    int length = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(context.get(), nullptr, &length, envelope_bytes(associated).data(),
                                static_cast<int>(associated.size())),
              1);
    EXPECT_EQ(EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(sealed.data()),
                                &length, envelope_bytes(password).data(), static_cast<int>(password.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(context.get(), nullptr, &length), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16,
                                  sealed.data() + password.size()),
              1);
    const auto text = [](const auto& bytes) {
      return encoding::encode_base64url(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    };
    return SealedPassword{std::string(kSealedPasswordAlgorithm), text(ephemeral_public),
                          text(nonce), encoding::encode_base64url(sealed)};
  }
};

} // namespace kestrum::testing
