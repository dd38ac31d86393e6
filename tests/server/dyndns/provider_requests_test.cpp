#include "dyndns/provider_requests.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/side_section_fixture.hpp"

namespace kestrum {
namespace {

using testing::CapturedLines;

TEST(ProviderRequests, PercentEncodesEachByte) {
  EXPECT_EQ(percent_encode_component("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode_component("a b/c,d"), "a%20b%2Fc%2Cd");
  EXPECT_EQ(percent_encode_component("\xc3\xa9"), "%C3%A9");
}

TEST(ProviderRequests, NormalisesHostNames) {
  struct HostCase {
    std::string text;
    std::optional<std::string> name;
  };
  const std::vector<HostCase> cases = {
      {"  Home.Example.ORG.. ", "home.example.org"},
      {"-a-.example", "-a-.example"},
      {"localhost", std::nullopt},
      {"a..example", std::nullopt},
      {std::string(64, 'a') + ".example", std::nullopt},
      {std::string(63, 'a') + ".example", std::string(63, 'a') + ".example"},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       std::nullopt}, // 254 bytes
      {"a_b.example", std::nullopt},
      {"\xc3\xa9.example", std::nullopt},
      {" . ", std::nullopt},
  };
  for (const HostCase& c : cases) {
    const auto name = normalize_host_name(c.text);
    EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, c.name) << c.text;
    if (!name) {
      EXPECT_EQ(name.error().kind, SkerrowError::Kind::Invalid) << c.text;
    }
  }
}

TEST(ProviderRequests, NormalisesEmailAddresses) {
  struct EmailCase {
    std::string text;
    std::optional<std::string> address;
  };
  const std::vector<EmailCase> cases = {
      {" First+Tag@Example.org\u3000", "First+Tag@Example.org"},
      {"@example.org", std::nullopt},
      {"a@example", std::nullopt},
      {"a b@example.org", std::nullopt},
      {"a\u00a0b@example.org", std::nullopt},
      {"a\u0085b@example.org", std::nullopt},
      {"a\x7f@example.org", std::nullopt},
      {std::string(243, 'a') + "@example.org", std::nullopt}, // 255 bytes
      {std::string(242, 'a') + "@example.org", std::string(242, 'a') + "@example.org"},
      {"", std::nullopt},
  };
  for (const EmailCase& c : cases) {
    const auto address = normalize_email_address(c.text);
    EXPECT_EQ(address ? std::optional<std::string>(*address) : std::nullopt, c.address) << c.text;
  }
}

TEST(ProviderRequests, BuildsRequestsWithTheirHeadersAndLiteralCommas) {
  const SkerrowOrigins origins{"https://api.test", "https://v6.test"};
  const ProviderCredentials credentials("me@example.org", "pa:ss");
  EXPECT_EQ(basic_authorization(credentials), "Basic bWVAZXhhbXBsZS5vcmc6cGE6c3M=");

  const std::vector<std::string> hosts{"a.example", "b c.example"};
  const ProviderRequest update = build_dyndns_update_request(
      origins, credentials, hosts, *parse_ipv4_address("192.0.2.1"),
      parse_ipv6_address("2001:0DB8:0:0::1"));
  EXPECT_EQ(update.url, "https://api.test/nic/update?hostname=a.example,b%20c.example"
                        "&myip=192.0.2.1,2001:db8::1");
  EXPECT_EQ(update.method, ProviderRequest::Method::Get);
  EXPECT_EQ(update.family, ProviderRequest::Family::Ipv4Only);
  EXPECT_EQ(update.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"User-Agent", "KESTRUM/1.3.20"},
                                {"Authorization", "Basic bWVAZXhhbXBsZS5vcmc6cGE6c3M="}}));
  EXPECT_EQ(update.body, std::nullopt);

  const ProviderRequest check = build_port_check_request(origins, 8888);
  EXPECT_EQ(check.url, "https://api.test/api/port-check");
  EXPECT_EQ(check.method, ProviderRequest::Method::Post);
  EXPECT_EQ(check.body, R"({"port":8888})");
  const ProviderRequest json = build_provider_json_request("https://api.test/x", {{"X-A", "1"}},
                                                           JsonValue(JsonValue::Object{}));
  EXPECT_EQ(json.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"User-Agent", "KESTRUM/1.3.20"},
                              {"Content-Type", "application/json"},
                              {"X-A", "1"}}));
  EXPECT_EQ(host_list_request(origins, credentials).url, "https://api.test/api/v1/hosts");
  EXPECT_EQ(availability_request(origins, "my host", "d.example").url,
            "https://api.test/api/v1/hostnames/availability?name=my%20host&domain=d.example");
}

TEST(ProviderRequests, TakesOnlyLoopbackOriginsFromTheEnvironment) {
  struct OriginCase {
    const char* origin;
    bool loopback;
  };
  const std::vector<OriginCase> cases = {
      {"http://127.0.0.1:8080", true},  {"https://127.1.2.3", true},
      {"http://[::1]:65535", true},     {"http://[::1]:65536", false},
      {"http://127.0.0.1:", false},     {"http://127.0.0.1:80/api", false},
      {"http://localhost:80", false},   {"https://api.skerrow.net", false},
      {"ftp://127.0.0.1", false},       {"http://128.0.0.1", false},
  };
  for (const OriginCase& c : cases) {
    EXPECT_EQ(is_loopback_origin(c.origin), c.loopback) << c.origin;
  }
  // The host the offline line names.
  EXPECT_EQ(origin_host_name(kSkerrowProviderOrigin), "api.skerrow.net");
  EXPECT_EQ(origin_host_name("http://127.0.0.1:8080"), "127.0.0.1");
  EXPECT_EQ(origin_host_name("http://[::1]:65535"), "[::1]");

  CapturedLines lines;
  ASSERT_EQ(::setenv("KESTRUM_SKERROW_ORIGIN", "http://127.0.0.1:9", 1), 0);
  ASSERT_EQ(::setenv("KESTRUM_SKERROW_IPV6_ORIGIN", "https://evil.example", 1), 0);
  const SkerrowOrigins origins = resolve_skerrow_origins();
  ASSERT_EQ(::unsetenv("KESTRUM_SKERROW_ORIGIN"), 0);
  ASSERT_EQ(::unsetenv("KESTRUM_SKERROW_IPV6_ORIGIN"), 0);
  EXPECT_EQ(origins, (SkerrowOrigins{"http://127.0.0.1:9", std::string(kSkerrowIpv6CheckOrigin)}));
  EXPECT_EQ(lines.lines,
            (std::vector<std::string>{
                "KESTRUM_SKERROW_ORIGIN_OVERRIDE variable=KESTRUM_SKERROW_ORIGIN "
                "origin=http://127.0.0.1:9\n",
                "KESTRUM_SKERROW_ORIGIN_REFUSED variable=KESTRUM_SKERROW_IPV6_ORIGIN "
                "error=not-a-loopback-origin\n"}));
  EXPECT_EQ(resolve_skerrow_origins(), SkerrowOrigins{});
}

} // namespace
} // namespace kestrum
