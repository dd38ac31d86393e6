#include "core/openssl_owners.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kestrum {

void X509Free::operator()(X509* certificate) const noexcept { X509_free(certificate); }

void EvpPkeyFree::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

} // namespace kestrum
