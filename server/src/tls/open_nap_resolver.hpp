#pragma once

// OpenNapResolver: chooses the certificate that an OpenNap TLS handshake presents, at the
// moment of the handshake. It prefers a certificate that the dynamic DNS provider issued
// (the provider certificate set, tls/provider_certificate_set.hpp), falls back to
// the self-signed certificate (open_nap_tls_certificate.hpp), and offers nothing when
// neither is valid then. A certificate whose validity end equals `now` is no longer
// valid; validity starts are not tested.
//
// Until a provider certificate set is attached every lookup answers NoCertificate, the
// self-signed certificate included: the serve start attaches the set (empty at first)
// right after the service has started.
//
// Thread safety: lookup and resolve run on any thread; they take the slot's read lock and
// then the set's read lock (always in that order), allocate nothing and copy no
// certificate (the chosen key leaves as a new shared reference). attach_provider takes the
// slot's write lock only. `self_signed` never changes after construction.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "tls/open_nap_tls_certificate.hpp"
#include "tls/provider_certificate_set.hpp"
#include "tls/tls_certified_key.hpp"

namespace kestrum {

struct LookupResult {
  enum class Kind : std::uint8_t {
    Provider,      // a provider-issued entry was chosen
    SelfSigned,    // the self-signed default was chosen
    NoCertificate, // nothing is valid now; `certified_key` is null
  };
  Kind kind = Kind::NoCertificate;
  std::shared_ptr<const CertifiedKey> certified_key;
};

class OpenNapResolver {
public:
  explicit OpenNapResolver(std::optional<SelfSignedCertificate> self_signed)
      : self_signed_(std::move(self_signed)) {}

  OpenNapResolver(const OpenNapResolver&) = delete;
  OpenNapResolver& operator=(const OpenNapResolver&) = delete;

  [[nodiscard]] const std::optional<SelfSignedCertificate>& self_signed() const noexcept {
    return self_signed_;
  }

  // Attaches the provider certificate set, releasing any set attached before.
  void attach_provider(std::shared_ptr<const ProviderCertificateSet> set);

  // The certificate valid at `now` (Unix seconds):
  //   1. no set attached: NoCertificate;
  //   2. the first entry in list order valid at `now` whose host name equals the set's
  //      preferred host name byte for byte, else the first entry valid at `now`: Provider;
  //   3. else the self-signed certificate while its not_after is later than `now`:
  //      SelfSigned; else NoCertificate.
  [[nodiscard]] LookupResult lookup(std::int64_t now) const;

  // The answer to a handshake's certificate request: the lookup at the current system
  // time (unix_time_now_secs), whatever the client hello asks for (server name,
  // protocols, signature schemes). Null for NoCertificate, and the handshake fails.
  [[nodiscard]] std::shared_ptr<const CertifiedKey> resolve() const;

private:
  std::optional<SelfSignedCertificate> self_signed_;
  mutable std::shared_mutex provider_mutex_;
  std::shared_ptr<const ProviderCertificateSet> provider_; // guarded by provider_mutex_
};

} // namespace kestrum
