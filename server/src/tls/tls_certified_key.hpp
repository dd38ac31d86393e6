#pragma once

// CertifiedKey: what a TLS server presents in one handshake -- a certificate chain (the
// leaf first) and the private key that signs for the leaf.
//
// Immutable once built and shared by reference count (std::shared_ptr<const
// CertifiedKey>): a handshake that holds one keeps it alive however the set it came from
// changes. The OpenSSL objects are only read after construction (installing them into a
// connection takes OpenSSL's own reference), so one CertifiedKey may serve many
// handshakes on many threads at once.
//
// The constructor does not check that the key belongs to the leaf; the code that builds
// one from stored bytes does (inspect_self_signed, open_nap_tls_certificate.hpp).

#include <memory>
#include <vector>

#include <openssl/types.h>

#include "core/openssl_owners.hpp"

namespace kestrum {

class CertifiedKey {
public:
  // `chain` must hold at least the leaf and `key` must not be null (std::invalid_argument
  // otherwise: a broken invariant of the caller).
  CertifiedKey(std::vector<X509Ptr> chain, EvpPkeyPtr key);

  [[nodiscard]] X509* leaf() const noexcept { return chain_.front().get(); }
  // The leaf first, then the certificates that lead to its issuer, if any.
  [[nodiscard]] const std::vector<X509Ptr>& chain() const noexcept { return chain_; }
  [[nodiscard]] EVP_PKEY* key() const noexcept { return key_.get(); }

  // Makes `ssl` (a server connection in its handshake) present this certificate chain and
  // key. False when OpenSSL refuses them; the handshake should then fail.
  [[nodiscard]] bool install(SSL* ssl) const noexcept;

private:
  std::vector<X509Ptr> chain_;
  EvpPkeyPtr key_;
};

} // namespace kestrum
