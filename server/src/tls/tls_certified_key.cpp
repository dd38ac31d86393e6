#include "tls/tls_certified_key.hpp"

#include <stdexcept>
#include <utility>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kestrum {

CertifiedKey::CertifiedKey(std::vector<X509Ptr> chain, EvpPkeyPtr key)
    : chain_(std::move(chain)), key_(std::move(key)) {
  if (chain_.empty() || chain_.front() == nullptr || key_ == nullptr) {
    throw std::invalid_argument("a certified key needs a leaf certificate and a key");
  }
}

bool CertifiedKey::install(SSL* ssl) const noexcept {
  STACK_OF(X509)* extra = nullptr;
  if (chain_.size() > 1) {
    extra = sk_X509_new_null();
    if (extra == nullptr) {
      return false;
    }
    for (std::size_t i = 1; i < chain_.size(); ++i) {
      if (sk_X509_push(extra, chain_[i].get()) <= 0) {
        sk_X509_free(extra);
        return false;
      }
    }
  }
  // SSL_use_cert_and_key takes its own references to everything it keeps, and checks
  // that the key belongs to the leaf; the stack itself stays ours.
  const int installed = SSL_use_cert_and_key(ssl, leaf(), key(), extra, 1);
  sk_X509_free(extra);
  return installed == 1;
}

} // namespace kestrum
