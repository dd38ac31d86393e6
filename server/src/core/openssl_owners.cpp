/*
 * Each deleter passes its pointer to the matching OpenSSL free function, which ignores null and,
 * for certificates and keys, drops one reference of a shared count.
 */
#include "core/openssl_owners.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kestrum {

void X509Free::operator()(X509* certificate) const noexcept { X509_free(certificate); }

void EvpPkeyFree::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

void EvpMdCtxFree::operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }

void EvpCipherCtxFree::operator()(EVP_CIPHER_CTX* context) const noexcept {
  EVP_CIPHER_CTX_free(context);
}

} // namespace kestrum
