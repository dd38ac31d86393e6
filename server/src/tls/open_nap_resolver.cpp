/*
 * Picks the certificate for a handshake from the attached provider set, with the self-signed one
 * as fallback. resolve passes the current time to lookup, which holds the slot's lock while
 * provider_choice scans the set under the set's own lock. The chosen key leaves as a shared
 * reference, so it stays usable after either lock is released or the set is replaced.
 */
#include "tls/open_nap_resolver.hpp"

#include <mutex>
#include <utility>

#include "core/unix_time.hpp"

namespace kestrum {

namespace {

// The entry the provider set offers at `now`, or null. The caller holds no lock of the
// set; this takes its read lock.
std::shared_ptr<const CertifiedKey> provider_choice(const ProviderCertificateSet& set,
                                                    std::int64_t now) {
  const std::shared_lock lock(set.mutex);
  if (set.current == nullptr) {
    return nullptr;
  }
  const ProviderCertificateState& state = *set.current;
  for (const ProviderCertificateEntry& entry : state.entries) {
    if (entry.not_after > now && entry.certified_key != nullptr &&
        entry.host_name == state.preferred_host_name) {
      return entry.certified_key;
    }
  }
  // No preferred entry was usable, so the host name no longer counts and list order decides.
  for (const ProviderCertificateEntry& entry : state.entries) {
    if (entry.not_after > now && entry.certified_key != nullptr) {
      return entry.certified_key;
    }
  }
  return nullptr;
}

} // namespace

void OpenNapResolver::attach_provider(std::shared_ptr<const ProviderCertificateSet> set) {
  // Dropping the last reference may destroy a whole set; doing so after the lock keeps lookups
  // from waiting.
  std::shared_ptr<const ProviderCertificateSet> previous;
  {
    const std::unique_lock lock(provider_mutex_);
    previous = std::exchange(provider_, std::move(set));
  }
  // `previous` is released here, outside the lock.
}

LookupResult OpenNapResolver::lookup(std::int64_t now) const {
  const std::shared_lock lock(provider_mutex_);
  if (provider_ == nullptr) {
    return {};
  }
  if (auto chosen = provider_choice(*provider_, now)) {
    return LookupResult{LookupResult::Kind::Provider, std::move(chosen)};
  }
  if (self_signed_ && self_signed_->not_after > now && self_signed_->certified_key != nullptr) {
    return LookupResult{LookupResult::Kind::SelfSigned, self_signed_->certified_key};
  }
  return {};
}

std::shared_ptr<const CertifiedKey> OpenNapResolver::resolve() const {
  return lookup(unix_time_now_secs()).certified_key;
}

} // namespace kestrum
