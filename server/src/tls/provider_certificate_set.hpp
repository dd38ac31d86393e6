#pragma once

// ProviderCertificateSet: the certificates that the dynamic DNS provider issued for this
// server's own host names. The administration HTTPS certificate service owns and fills
// it (it takes the write lock and replaces `current`); the OpenNap certificate resolver
// only reads it (open_nap_resolver.hpp).
//
// A present state is immutable and shared: a writer builds a new ProviderCertificateState
// and swaps the pointer under the write lock, so a reader that copied the pointer keeps a
// consistent view. Readers take the read lock only for as long as they walk the state.
//
// Lock order (to stay free of deadlocks): a reader that also holds the resolver's slot
// lock takes that one first, then this one.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tls/tls_certified_key.hpp"

namespace kestrum {

struct ProviderCertificateEntry {
  std::string host_name;                              // the certified host, as issued
  std::shared_ptr<const CertifiedKey> certified_key;  // never null in a filled entry
  std::int64_t not_after = 0;                         // validity end, Unix seconds
};

struct ProviderCertificateState {
  // In the order the certificate service keeps them; the resolver prefers the first
  // valid entry for `preferred_host_name`, then the first valid entry at all.
  std::vector<ProviderCertificateEntry> entries;
  std::string preferred_host_name;
};

struct ProviderCertificateSet {
  mutable std::shared_mutex mutex;
  // Null until the certificate service has a state; guarded by `mutex`.
  std::shared_ptr<const ProviderCertificateState> current;
};

} // namespace kestrum
