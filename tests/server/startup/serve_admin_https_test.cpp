// The provider certificates the administration installs, as the OpenNap certificate
// resolver sees them: its TLS upgrade prefers the primary host's certificate, then any
// valid one, and falls back to nothing once they have expired.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_https/admin_certificate_inspection.hpp"
#include "admin_https/admin_tls_config.hpp"
#include "server/admin_https/admin_test_certificates.hpp"
#include "startup/serve_admin_https.hpp"
#include "tls/open_nap_resolver.hpp"
#include "tls/provider_certificate_set.hpp"

namespace kestrum {
namespace serve_admin_https_test {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

AdminSniEntry installed_entry(const std::string& host, std::int64_t not_after) {
  const test::TestCertificate made =
      test::make_test_certificate(test::certificate_shape({host}, 1'700'000'000, not_after));
  auto inspected = inspect_certificate(made.chain_pem, made.key_pem, host, kNow);
  EXPECT_TRUE(inspected.has_value());
  if (!inspected) {
    return {};
  }
  return AdminSniEntry{host, inspected->certified, inspected->not_after};
}

TEST(ServeAdminHttps, TheResolverOffersWhatTheAdministrationInstalled) {
  const std::vector<AdminSniEntry> entries{installed_entry("a.example", kNow + 100),
                                           installed_entry("b.example", kNow + 200)};
  auto set = std::make_shared<ProviderCertificateSet>();
  set->current = provider_certificate_state(entries, "b.example");
  ASSERT_EQ(set->current->entries.size(), 2U);
  EXPECT_EQ(set->current->entries[0].host_name, "a.example");
  EXPECT_EQ(set->current->entries[1].not_after, kNow + 200);

  OpenNapResolver resolver(std::nullopt);
  resolver.attach_provider(set);
  struct Case {
    std::int64_t at;
    LookupResult::Kind kind;
    X509* leaf;
  };
  for (const Case& c : {Case{kNow, LookupResult::Kind::Provider, entries[1].certified.leaf.get()},
                        Case{kNow + 199, LookupResult::Kind::Provider, entries[1].certified.leaf.get()},
                        Case{kNow + 200, LookupResult::Kind::NoCertificate, nullptr}}) {
    const LookupResult found = resolver.lookup(c.at);
    EXPECT_EQ(found.kind, c.kind) << c.at;
    EXPECT_EQ(found.certified_key ? found.certified_key->leaf() : nullptr, c.leaf) << c.at;
  }
  // Without the primary's entry the first valid one is served, with its own key.
  set->current = provider_certificate_state({entries[0]}, "b.example");
  const LookupResult first = resolver.lookup(kNow);
  ASSERT_EQ(first.kind, LookupResult::Kind::Provider);
  EXPECT_EQ(first.certified_key->leaf(), entries[0].certified.leaf.get());
  EXPECT_EQ(first.certified_key->key(), entries[0].certified.key.get());
  // Nothing installed: nothing from the provider.
  set->current = provider_certificate_state({}, "b.example");
  EXPECT_EQ(resolver.lookup(kNow).kind, LookupResult::Kind::NoCertificate);
}

} // namespace
} // namespace serve_admin_https_test
} // namespace kestrum
