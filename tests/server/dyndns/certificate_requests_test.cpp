#include "dyndns/certificate_requests.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(CertificateRequests, MethodPathAndHeaders) {
  const SkerrowOrigins origins{"https://api.test", "https://six.test"};
  const ProviderCredentials credentials("me@example.org", "pa:ss");
  struct Case {
    const char* name;
    ProviderRequest request;
    ProviderRequest::Method method;
    std::string url;
    bool authorized;
    ProviderRequest::Family family = ProviderRequest::Family::Ipv4Only;
  };
  const std::vector<Case> cases = {
      {"issue", certificate_issue_request(origins, credentials, "my host.example"),
       ProviderRequest::Method::Post, "https://api.test/api/v1/hosts/my%20host.example/certificate", true},
      {"fetch", certificate_fetch_request(origins, credentials, "a/b.example"),
       ProviderRequest::Method::Get, "https://api.test/api/v1/hosts/a%2Fb.example/certificate", true},
      {"list", certificate_list_request(origins, credentials), ProviderRequest::Method::Get,
       "https://api.test/api/v1/hosts", true},
      {"IPv4 echo", external_ipv4_request(origins), ProviderRequest::Method::Get,
       "https://api.test/api/ip", false},
      {"IPv6 echo", external_ipv6_request(origins), ProviderRequest::Method::Get,
       "https://six.test/api/ip", false, ProviderRequest::Family::Ipv6Only},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.request.method, c.method) << c.name;
    EXPECT_EQ(c.request.url, c.url) << c.name;
    EXPECT_EQ(c.request.family, c.family) << c.name;
    EXPECT_FALSE(c.request.body) << c.name;
    ASSERT_FALSE(c.request.headers.empty()) << c.name;
    EXPECT_EQ(c.request.headers[0], (std::pair<std::string, std::string>{"User-Agent", "KESTRUM/1.3.20"}))
        << c.name;
    if (c.authorized) {
      EXPECT_EQ(c.request.header("Authorization"), "Basic bWVAZXhhbXBsZS5vcmc6cGE6c3M=") << c.name;
    } else {
      EXPECT_FALSE(c.request.header("Authorization")) << c.name;
    }
  }
}

} // namespace
} // namespace kestrum
