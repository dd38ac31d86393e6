#pragma once

// ResolverTlsEntryStore: the OpenNap TLS certificate store as server links ask it for
// the local link certificate. The link layer is built before the OpenNap TLS runtime, so
// the store starts empty (every lookup answers null) and the service start attaches the
// runtime's resolver once it exists.
//
// A lookup takes what the resolver would present at that time; while the resolver has
// no provider certificate set attached (the serve start attaches it only after the
// service has started) it still offers the self-signed certificate while that is valid,
// so links dialled during the start do not fail for want of a certificate.
//
// Thread-safe: attach and lookup take the store's short mutex to copy the resolver handle.

#include <cstdint>
#include <memory>
#include <mutex>

#include "tls/open_nap_resolver.hpp"
#include "tls/tls_entry_store.hpp"

namespace kestrum {

class ResolverTlsEntryStore final : public TlsEntryStore {
public:
  // Replaces the resolver (null: empty again).
  void attach(std::shared_ptr<const OpenNapResolver> resolver);
  [[nodiscard]] std::shared_ptr<const TlsCertificateEntry> lookup(std::int64_t unix_time) const override;

private:
  mutable std::mutex mutex_;
  std::shared_ptr<const OpenNapResolver> resolver_;
};

} // namespace kestrum
