/*
 * Turns a sealed envelope into the plain password, or into the one error variant that names the
 * stage which refused it. open_sealed_password settles the algorithm and the decoded fields first,
 * so no secret is computed for a malformed envelope; the X25519 result then feeds HKDF, and the
 * derived key feeds AES-256-GCM. A failing stage returns at once, and the key buffers are wiped by
 * their destructors on those paths too. json_type supplies the field table that ties the
 * envelope's members to their JSON keys.
 */
#include "dyndns/sealed_password.hpp"

#include <array>
#include <memory>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/openssl_owners.hpp"
#include "encoding/base64.hpp"
#include "encoding/utf8.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kEnvelopeNonceBytes = 12;
constexpr std::size_t kEnvelopeTagBytes = 16;

// Secret bytes of fixed size overwritten when they go out of scope.
template <std::size_t N> struct WipedKeyBytes {
  std::array<unsigned char, N> bytes{};
  WipedKeyBytes() = default;
  // Copying is deleted so that a secret cannot end up in a second buffer by accident; callees fill
  // `bytes` in place instead.
  WipedKeyBytes(const WipedKeyBytes&) = delete;
  WipedKeyBytes& operator=(const WipedKeyBytes&) = delete;
  // OPENSSL_cleanse is used because a compiler may drop an ordinary overwrite of memory that is
  // about to die.
  ~WipedKeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::span<const unsigned char> unsigned_bytes(std::string_view bytes) noexcept {
  return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

} // namespace

const JsonDocumentType<SealedPassword>& SealedPassword::json_type() {
  using D = SealedPassword;
  // A function-local static is built on the first call, with initialization that is safe across
  // threads, and the returned reference stays valid afterwards.
  static const JsonDocumentType<D> type("SealedPassword", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::alg>("alg"),
                                            json_field<&D::ephemeral_public_key>(
                                                "ephemeral_public_key"),
                                            json_field<&D::nonce>("nonce"),
                                            json_field<&D::ciphertext>("ciphertext"),
                                        });
  return type;
}

std::string_view error_debug(SealedPasswordError error) noexcept {
  switch (error) {
  case SealedPasswordError::Random:
    return "Random";
  case SealedPasswordError::Algorithm:
    return "Algorithm";
  case SealedPasswordError::Encoding:
    return "Encoding";
  case SealedPasswordError::WeakKey:
    return "WeakKey";
  case SealedPasswordError::Decrypt:
    return "Decrypt";
  case SealedPasswordError::NotText:
    return "NotText";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new variant lacks its case.
  return "Decrypt";
}

std::expected<SecretBytes, SealedPasswordError>
open_sealed_password(std::span<const unsigned char, kX25519KeyBytes> device_private_key,
                     const SealedPassword& sealed, std::string_view associated_data) {
  if (sealed.alg != kSealedPasswordAlgorithm) {
    return std::unexpected(SealedPasswordError::Algorithm);
  }
  const std::optional<std::string> ephemeral =
      encoding::decode_url_safe_base64(sealed.ephemeral_public_key);
  // The exact size matters beyond validation: the fixed-extent span built below reads 32 bytes
  // from this string without another check.
  if (!ephemeral || ephemeral->size() != kX25519KeyBytes) {
    return std::unexpected(SealedPasswordError::Encoding);
  }
  const std::optional<std::string> nonce = encoding::decode_url_safe_base64(sealed.nonce);
  if (!nonce || nonce->size() != kEnvelopeNonceBytes) {
    return std::unexpected(SealedPasswordError::Encoding);
  }
  const std::optional<std::string> ciphertext =
      encoding::decode_url_safe_base64(sealed.ciphertext);
  // Only the encoding is judged here. A ciphertext that decodes to 10 bytes passes this point and
  // is refused later as Decrypt, not as Encoding.
  if (!ciphertext) {
    return std::unexpected(SealedPasswordError::Encoding);
  }
  const std::span<const unsigned char, kX25519KeyBytes> ephemeral_key(
      reinterpret_cast<const unsigned char*>(ephemeral->data()), kX25519KeyBytes);

  WipedKeyBytes<kX25519KeyBytes> shared;
  if (!x25519_agree(device_private_key, ephemeral_key, shared.bytes)) {
    return std::unexpected(SealedPasswordError::WeakKey);
  }
  const X25519Key device_public = x25519_public_key(device_private_key);
  // The layout is label at 0..18, ephemeral key at 19..50 and device public key at 51..82, 83
  // bytes in all. The sealing side must use the same order, or the derived keys differ and the tag
  // check fails.
  std::array<unsigned char, kSealedPasswordLabel.size() + 2 * kX25519KeyBytes> info{};
  auto out = std::copy(kSealedPasswordLabel.begin(), kSealedPasswordLabel.end(), info.begin());
  out = std::copy(ephemeral_key.begin(), ephemeral_key.end(), out);
  std::copy(device_public.begin(), device_public.end(), out);
  WipedKeyBytes<32> key;
  if (!hkdf_sha256({}, shared.bytes, info, key.bytes)) {
    return std::unexpected(SealedPasswordError::Decrypt);
  }

  // Guards the unsigned subtraction below, which would wrap for fewer than 16 bytes. With 40 bytes
  // the text is 24 long; with exactly 16 it is empty.
  if (ciphertext->size() < kEnvelopeTagBytes) {
    return std::unexpected(SealedPasswordError::Decrypt);
  }
  const std::size_t text_bytes = ciphertext->size() - kEnvelopeTagBytes;
  const EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
  // The order counts: the cipher is chosen first, then the nonce length, and only then are key and
  // nonce loaded. The chain stops at the first failure, a null context included.
  const bool set_up =
      context &&
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN,
                          static_cast<int>(kEnvelopeNonceBytes), nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.bytes.data(),
                         reinterpret_cast<const unsigned char*>(nonce->data())) == 1;
  OPENSSL_cleanse(key.bytes.data(), key.bytes.size()); // the context holds its own copy
  if (!set_up) {
    return std::unexpected(SealedPasswordError::Decrypt);
  }
  // Holds unauthenticated text until the final step succeeds, so it must not be used or returned
  // before `opened` is known.
  SecretBytes plain(text_bytes);
  int length = 0;
  const auto aad = unsigned_bytes(associated_data);
  const auto body = unsigned_bytes(*ciphertext);
  std::array<unsigned char, kEnvelopeTagBytes> tag{};
  std::copy(body.end() - kEnvelopeTagBytes, body.end(), tag.begin());
  // A null output pointer marks the input as associated data, which has to go in before the body.
  // The expected tag must be set before the final call, because that call is what compares it; a
  // wrong key, nonce, associated data or body all end there.
  const bool opened =
      EVP_DecryptUpdate(context.get(), nullptr, &length, aad.data(),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                        body.data(), static_cast<int>(text_bytes)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + length,
                          &length) == 1;
  if (!opened) {
    return std::unexpected(SealedPasswordError::Decrypt); // `plain` wipes itself
  }
  // Tested only after authentication, so NotText means the envelope opened properly but its
  // content is not UTF-8.
  if (!encoding::is_valid_utf8(plain.view())) {
    return std::unexpected(SealedPasswordError::NotText);
  }
  return plain;
}

} // namespace kestrum
