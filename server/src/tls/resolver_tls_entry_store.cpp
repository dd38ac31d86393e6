#include "tls/resolver_tls_entry_store.hpp"

#include <utility>

namespace kestrum {

void ResolverTlsEntryStore::attach(std::shared_ptr<const OpenNapResolver> resolver) {
  const std::scoped_lock lock(mutex_);
  resolver_ = std::move(resolver);
}

std::shared_ptr<const TlsCertificateEntry> ResolverTlsEntryStore::lookup(std::int64_t unix_time) const {
  std::shared_ptr<const OpenNapResolver> resolver;
  {
    const std::scoped_lock lock(mutex_);
    resolver = resolver_;
  }
  if (!resolver) {
    return nullptr;
  }
  LookupResult found = resolver->lookup(unix_time);
  if (found.kind == LookupResult::Kind::NoCertificate) {
    const auto& self_signed = resolver->self_signed();
    if (!self_signed || self_signed->not_after <= unix_time) {
      return nullptr;
    }
    found.certified_key = self_signed->certified_key;
  }
  auto entry = std::make_shared<TlsCertificateEntry>();
  entry->certified_key = std::move(found.certified_key);
  return entry;
}

} // namespace kestrum
