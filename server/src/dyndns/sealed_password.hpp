#pragma once

// SealedPassword, the envelope in which the provider hands over the account password at
// the end of a device registration (a JSON object; unknown keys skipped, a repeated key
// refused, array form of exactly 4):
//   alg                  "X25519-HKDF-SHA256-AES256GCM", byte for byte
//   ephemeral_public_key base64url, 32 bytes     } trailing "=" removed before
//   nonce                base64url, 12 bytes     } decoding; the decoder takes no
//   ciphertext           base64url, text + tag   } padding and no stray bits
// Opening: shared = X25519(device private key, ephemeral key), refused when all zero;
// key = HKDF-SHA256(no salt, shared, info = label (19 bytes) | ephemeral key | device
// public key), 32 bytes; the password = AES-256-GCM open of the ciphertext with the
// nonce and the registration id as associated data, which must be UTF-8.
//
// Derived keys and shared secrets are wiped before return; the opened password comes
// back as SecretBytes, which wipes itself. Pure computation, thread-safe.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/x25519_hkdf.hpp"
#include "json/json_document.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {

inline constexpr std::string_view kSealedPasswordAlgorithm = "X25519-HKDF-SHA256-AES256GCM";
// The HKDF label agreed with the provider (its test stand-in uses the same constant).
inline constexpr std::string_view kSealedPasswordLabel = "skerrow-password-v1";
static_assert(kSealedPasswordLabel.size() == 19);

struct SealedPassword {
  std::string alg;
  std::string ephemeral_public_key;
  std::string nonce;
  std::string ciphertext;

  friend bool operator==(const SealedPassword&, const SealedPassword&) = default;
  static const JsonDocumentType<SealedPassword>& json_type();
};

// Why an envelope did not open; error_debug gives the variant name, which the
// registration poll writes after "error=". Random is never produced by the opener.
enum class SealedPasswordError : std::uint8_t { Random, Algorithm, Encoding, WeakKey, Decrypt, NotText };

[[nodiscard]] std::string_view error_debug(SealedPasswordError error) noexcept;

// The password the envelope holds, checked in this order: algorithm, the three
// encodings (ephemeral key 32 bytes, nonce 12 bytes), the agreement, key derivation and
// decryption with `associated_data` (the registration id), UTF-8. Pure computation.
[[nodiscard]] std::expected<SecretBytes, SealedPasswordError>
open_sealed_password(std::span<const unsigned char, kX25519KeyBytes> device_private_key,
                     const SealedPassword& sealed, std::string_view associated_data);

} // namespace kestrum
