#pragma once

// Certified keys and provider certificate sets for the resolver and runtime tests.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "server/support/open_nap_tls_test_support.hpp"
#include "tls/provider_certificate_set.hpp"
#include "tls/tls_certified_key.hpp"

namespace kestrum::testing {

// A not_after that never comes.
inline constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// A new CertifiedKey over `base`'s certificate and key: distinct by address, which is
// all a choice test needs.
inline std::shared_ptr<const CertifiedKey> copy_of(const CertifiedKey& base) {
  X509_up_ref(base.leaf());
  EVP_PKEY_up_ref(base.key());
  std::vector<X509Ptr> chain;
  chain.emplace_back(base.leaf());
  return std::make_shared<const CertifiedKey>(std::move(chain), EvpPkeyPtr(base.key()));
}

inline std::shared_ptr<const CertifiedKey> distinct_key() {
  return copy_of(*test_self_signed_certificate().certified_key);
}

// A provider set with a state holding `entries`.
inline std::shared_ptr<ProviderCertificateSet>
provider_set(std::vector<ProviderCertificateEntry> entries, std::string preferred_host_name) {
  auto set = std::make_shared<ProviderCertificateSet>();
  auto state = std::make_shared<ProviderCertificateState>();
  state->entries = std::move(entries);
  state->preferred_host_name = std::move(preferred_host_name);
  set->current = std::move(state);
  return set;
}

} // namespace kestrum::testing
