#pragma once

// Owners of the OpenSSL certificates and keys the server builds and reads, and of the
// digest and cipher contexts it computes with: the deleters hand them back to OpenSSL,
// for std::unique_ptr (X509Ptr, EvpPkeyPtr, EvpMdCtxPtr, EvpCipherCtxPtr) and for
// std::shared_ptr alike. Only the OpenSSL type names are needed to include this.

#include <memory>

#include <openssl/types.h>

namespace kestrum {

struct X509Free {
  void operator()(X509* certificate) const noexcept;
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const noexcept;
};
struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* context) const noexcept;
};
struct EvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;

} // namespace kestrum
