#pragma once

// TlsEntryStore: the certificates a TLS listener may present, each usable until its
// expiry, looked up by time. Server links ask it for the certificate they present;
// `ResolverTlsEntryStore` answers from the OpenNap TLS resolver's current material.
//
// Thread-safe: lookups take the store's read lock.

#include <cstdint>
#include <memory>

#include "tls/tls_certified_key.hpp"

namespace kestrum {

// One certificate with its key; server links present `certified_key` (null: none).
struct TlsCertificateEntry {
  std::shared_ptr<const CertifiedKey> certified_key;
};

class TlsEntryStore {
public:
  virtual ~TlsEntryStore() = default;
  // The entry usable at `unix_time` (seconds): the entry whose expiry lies after it,
  // else the default entry while valid; null when none is.
  [[nodiscard]] virtual std::shared_ptr<const TlsCertificateEntry>
  lookup(std::int64_t unix_time) const = 0;
};

} // namespace kestrum
