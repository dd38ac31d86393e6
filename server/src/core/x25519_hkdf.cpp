/*
 * Wraps OpenSSL's EVP interface to derive X25519 public keys and shared secrets and to run
 * HKDF-SHA256. Each call builds its own key objects and contexts under owning pointers, so calls
 * share no mutable state. Failing to build or set up an X25519 operation throws, while a refused
 * agreement or a failed HKDF step returns false, so callers must check the result before they use
 * the output buffer.
 */
#include "core/x25519_hkdf.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "core/openssl_owners.hpp"

namespace kestrum {
namespace {

// Ties the context to its scope, so the throws and early returns below still free it.
struct X25519PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};
using X25519PkeyContext = std::unique_ptr<EVP_PKEY_CTX, X25519PkeyContextFree>;

[[noreturn]] void x25519_library_failure(const char* what) {
  throw std::runtime_error(std::string("x25519: ") + what);
}

EvpPkeyPtr x25519_private(std::span<const unsigned char, kX25519KeyBytes> private_key) {
  EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                              private_key.size()));
  if (!key) {
    x25519_library_failure("private key");
  }
  return key;
}

// Combines all bytes before deciding instead of stopping at the first non-zero one, so the work
// done does not depend on the content of the secret.
bool all_zero_bytes(std::span<const unsigned char> bytes) noexcept {
  unsigned char any = 0;
  for (unsigned char byte : bytes) {
    any |= byte;
  }
  return any == 0;
}

} // namespace

X25519Key x25519_public_key(std::span<const unsigned char, kX25519KeyBytes> private_key) {
  const EvpPkeyPtr key = x25519_private(private_key);
  X25519Key out{};
  std::size_t length = out.size();
  // `length` goes in as the capacity and comes back as the size written; anything but 32 counts as
  // a failure.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    x25519_library_failure("public key");
  }
  return out;
}

bool x25519_agree(std::span<const unsigned char, kX25519KeyBytes> private_key,
                  std::span<const unsigned char, kX25519KeyBytes> peer_public,
                  std::span<unsigned char, kX25519KeyBytes> shared) {
  const EvpPkeyPtr own = x25519_private(private_key);
  const EvpPkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                                    peer_public.size()));
  if (!peer) {
    x25519_library_failure("peer key");
  }
  const X25519PkeyContext context(EVP_PKEY_CTX_new(own.get(), nullptr));
  // The final 0 skips OpenSSL's validation of the peer key at this step; a peer that leads to an
  // all-zero secret is caught after the derivation.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(context.get(), peer.get(), 0) != 1) {
    x25519_library_failure("agreement set-up");
  }
  std::size_t length = shared.size();
  // OpenSSL itself refuses an all-zero result; the check below keeps the rule whatever
  // the library version does.
  if (EVP_PKEY_derive(context.get(), shared.data(), &length) != 1 || length != shared.size() ||
      all_zero_bytes(shared)) {
    // The failed call may have written part of the buffer. OPENSSL_cleanse zeroes it in a way the
    // compiler does not drop, so false always comes with zeros.
    OPENSSL_cleanse(shared.data(), shared.size());
    return false;
  }
  return true;
}

bool hkdf_sha256(std::span<const unsigned char> salt, std::span<const unsigned char> key,
                 std::span<const unsigned char> info, std::span<unsigned char> out) {
  static constexpr std::array<unsigned char, 32> kNoSalt{};
  if (salt.empty()) {
    // Only the local span is redirected; the static array outlives the calls that read it.
    salt = kNoSalt;
  }
  const X25519PkeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::size_t length = out.size();
  // The order matters: initialise, set mode, digest, salt, key and info, then derive. The first
  // failure ends the chain with false. OpenSSL takes the input lengths as int, so they must fit
  // one, and `length` carries the requested output size into the derivation.
  return context && EVP_PKEY_derive_init(context.get()) == 1 &&
         EVP_PKEY_CTX_set_hkdf_mode(context.get(), EVP_PKEY_HKDEF_MODE_EXTRACT_AND_EXPAND) == 1 &&
         EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_salt(context.get(), salt.data(), static_cast<int>(salt.size())) ==
             1 &&
         EVP_PKEY_CTX_set1_hkdf_key(context.get(), key.data(), static_cast<int>(key.size())) == 1 &&
         EVP_PKEY_CTX_add1_hkdf_info(context.get(), info.data(), static_cast<int>(info.size())) ==
             1 &&
         EVP_PKEY_derive(context.get(), out.data(), &length) == 1 && length == out.size();
}

} // namespace kestrum
