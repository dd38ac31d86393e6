#pragma once

// OpenNap TLS runtimes for tests: a self-signed certificate generated once per test
// program (valid for ten years from the program's start) and runtimes built over it.

#include <memory>
#include <optional>
#include <stdexcept>

#include "core/unix_time.hpp"
#include "tls/open_nap_tls_certificate.hpp"
#include "tls/open_nap_tls_runtime.hpp"
#include "tls/provider_certificate_set.hpp"

namespace kestrum::testing {

// The program's self-signed certificate.
inline const SelfSignedCertificate& test_self_signed_certificate() {
  static const SelfSignedCertificate certificate = [] {
    auto generated = generate_self_signed(unix_time_now_secs());
    if (!generated) {
      throw std::runtime_error("test certificate generation failed: " + generated.error());
    }
    auto loaded = inspect_self_signed(generated->certificate_der, generated->private_key_der.view());
    if (!loaded) {
      throw std::runtime_error("test certificate does not load");
    }
    return *std::move(loaded);
  }();
  return certificate;
}

// A runtime over the program's certificate. With `attach_provider_set` an empty provider
// certificate set is attached, as the serve start does, so the resolver offers the
// self-signed certificate; without it the resolver offers nothing.
inline std::shared_ptr<const OpenNapTlsRuntime>
test_tls_runtime(bool enabled = true, bool attach_provider_set = true) {
  auto runtime = build_open_nap_tls_runtime(enabled, test_self_signed_certificate());
  if (!runtime) {
    throw std::runtime_error("test TLS runtime did not build");
  }
  if (attach_provider_set) {
    runtime->resolver->attach_provider(std::make_shared<const ProviderCertificateSet>());
  }
  return runtime;
}

} // namespace kestrum::testing
