#pragma once

// OpenNapTlsRuntime: what OpenNap TLS runs with, built once per service start and never
// rebuilt while the service runs -- the certificate resolver, the TLS server
// configuration (an OpenSSL SSL_CTX) that asks the resolver for the certificate of every
// handshake, and the `enabled` switch of the "open_nap_tls" settings, read at start and
// then set by every settings apply through OpenNapTlsCertificateHolder.
//
// The SSL_CTX: TLS 1.2 and TLS 1.3 only, OpenSSL's default provider, cipher suites and
// groups, no client certificate requested, no application protocols announced, and the
// certificate chosen per handshake by OpenNapResolver::resolve (a handshake for which the
// resolver has nothing fails). The SSL_CTX keeps its own reference to the resolver, so
// an SSL created from it stays sound however long it outlives the runtime.
//
// Thread safety: the record is immutable and shared (std::shared_ptr<const ...>); the
// SSL_CTX is only read after the build (create one SSL per connection with SSL_new, or
// give an Asio ssl::context its own reference with SSL_CTX_up_ref). The later changes are
// the attach of the provider certificate set to `resolver` and the atomic `enabled`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <openssl/types.h>

#include "settings/open_nap_settings_control.hpp"
#include "tls/open_nap_resolver.hpp"
#include "tls/open_nap_tls_certificate.hpp"

namespace kestrum {

struct OpenNapTlsRuntime {
  std::shared_ptr<OpenNapResolver> resolver; // never null
  std::shared_ptr<SSL_CTX> config;           // never null; SSL_CTX_free when released
  // Read by each TLS offer; an apply that switches TLS off stops the upgrade for later
  // connections (one under way finishes).
  mutable std::atomic<bool> enabled{true};
};

// The settings control's TLS certificate holder over the runtime: passes the TLS switch
// of every apply on to `enabled`.
class OpenNapTlsCertificateHolder final : public TlsCertificateHolder {
public:
  explicit OpenNapTlsCertificateHolder(std::shared_ptr<const OpenNapTlsRuntime> runtime)
      : runtime_(std::move(runtime)) {}
  void set_enabled(bool enabled) override { runtime_->enabled.store(enabled); }

private:
  std::shared_ptr<const OpenNapTlsRuntime> runtime_;
};

// The runtime over a new resolver (`self_signed` as its default, no provider set
// attached) and a new server configuration. None when OpenSSL refuses the configuration.
[[nodiscard]] std::shared_ptr<const OpenNapTlsRuntime>
build_open_nap_tls_runtime(bool enabled, std::optional<SelfSignedCertificate> self_signed);

// The configuration to accept a TLS upgrade with: `config` when the runtime exists, is
// enabled, and its resolver finds a certificate (Provider or SelfSigned) at the current
// second; otherwise null. No other effect.
[[nodiscard]] std::shared_ptr<SSL_CTX>
tls_acceptor_if_ready(const std::shared_ptr<const OpenNapTlsRuntime>& runtime);

// The same at a given second, for tests and for callers that already read the clock.
[[nodiscard]] std::shared_ptr<SSL_CTX>
tls_acceptor_if_ready_at(const std::shared_ptr<const OpenNapTlsRuntime>& runtime, std::int64_t now);

} // namespace kestrum
