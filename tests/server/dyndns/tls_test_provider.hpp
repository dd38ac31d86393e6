#pragma once

// A certificate for "localhost" and the file that makes it trusted, for the tests that
// talk HTTPS to a loopback fake (FakeSkerrowProvider with FakeProviderTls): the client
// trusts that file instead of the system store, so the real verification runs.

#include <fstream>
#include <string>

#include "server/admin_https/admin_test_certificates.hpp"
#include "server/dyndns/fake_skerrow_provider.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum::testing {

struct TlsTestIdentity {
  TlsTestIdentity() {
    const test::TestCertificate certificate =
        test::make_test_certificate(test::certificate_shape({"localhost"}));
    tls = FakeProviderTls{certificate.chain_pem, certificate.key_pem};
    trusted_file = dir.file("trusted.pem").string();
    std::ofstream(trusted_file) << certificate.chain_pem;
  }

  ScratchDir dir;
  FakeProviderTls tls;
  std::string trusted_file; // the certificate, PEM
};

} // namespace kestrum::testing
