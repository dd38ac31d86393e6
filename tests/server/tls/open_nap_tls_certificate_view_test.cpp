#include "tls/open_nap_tls_certificate_view.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/unix_time.hpp"
#include "persistence/access/ban_times.hpp"
#include "server/tls/open_nap_tls_fixture.hpp"
#include "tls/certificate_der.hpp"

namespace kestrum::testing {
namespace {

// The record the program's self-signed certificate should show as `kind`.
TlsCertificateRecord expected_record(TlsCertificateViewKind kind) {
  const SelfSignedCertificate& certificate = test_self_signed_certificate();
  return TlsCertificateRecord{kind, certificate.fingerprint,
                              *format_utc_timestamp(certificate.not_after)};
}

TEST(OpenNapTlsCertificateView, StateAndChosenCertificate) {
  const std::int64_t now = unix_time_now_secs();

  // An expired provider certificate gives way to the valid self-signed one.
  auto on = test_tls_runtime(true);
  on->resolver->attach_provider(
      provider_set({{"nap.example", distinct_key(), now - 1}}, "nap.example"));
  EXPECT_EQ(build_tls_certificate_view(on, now),
            (OpenNapTlsCertificateView{TlsCertificateViewState::Ready,
                                       expected_record(TlsCertificateViewKind::SelfSigned)}));

  // A valid provider certificate is preferred (the test key carries the same leaf).
  on->resolver->attach_provider(
      provider_set({{"nap.example", distinct_key(), now + 60}}, "nap.example"));
  EXPECT_EQ(build_tls_certificate_view(on, now).certificate,
            expected_record(TlsCertificateViewKind::Skerrow));

  // Switched off, the certificate is still shown.
  auto off = test_tls_runtime(false);
  const OpenNapTlsCertificateView disabled = build_tls_certificate_view(off, now);
  EXPECT_EQ(disabled,
            (OpenNapTlsCertificateView{TlsCertificateViewState::Disabled,
                                       expected_record(TlsCertificateViewKind::SelfSigned)}));
  EXPECT_EQ(write_tls_certificate_view(disabled),
            R"({"state":"disabled","certificate":{"kind":"self_signed","fingerprint":")" +
                disabled.certificate->fingerprint + R"(","notAfter":")" +
                disabled.certificate->not_after + R"("}})");

  // Nothing to present: not ready while on, disabled while off; no runtime at all.
  const auto nothing = OpenNapTlsCertificateView{TlsCertificateViewState::NotReady, std::nullopt};
  EXPECT_EQ(build_tls_certificate_view(test_tls_runtime(true, false), now), nothing);
  EXPECT_EQ(build_tls_certificate_view(test_tls_runtime(false, false), now),
            (OpenNapTlsCertificateView{TlsCertificateViewState::Disabled, std::nullopt}));
  EXPECT_EQ(build_tls_certificate_view(nullptr, now), nothing);
  EXPECT_EQ(write_tls_certificate_view(nothing), R"({"state":"not_ready","certificate":null})");
  // The self-signed certificate past its end.
  EXPECT_EQ(build_tls_certificate_view(on, test_self_signed_certificate().not_after + 1), nothing);
}

TEST(OpenNapTlsCertificateView, UnreadableDerGivesNoRecord) {
  const std::string der =
      certificate_der_bytes(test_self_signed_certificate().certified_key->leaf());
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(tls_certificate_record(TlsCertificateViewKind::Skerrow, der),
            expected_record(TlsCertificateViewKind::Skerrow));
  EXPECT_EQ(tls_certificate_record(TlsCertificateViewKind::Skerrow, der.substr(0, der.size() - 1)),
            std::nullopt);
  EXPECT_EQ(tls_certificate_record(TlsCertificateViewKind::Skerrow, der + "x"), std::nullopt);
  EXPECT_EQ(tls_certificate_record(TlsCertificateViewKind::Skerrow, ""), std::nullopt);
}

} // namespace
} // namespace kestrum::testing
