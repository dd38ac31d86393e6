#include "dyndns/provider_transport.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/dyndns/fake_skerrow_provider.hpp"
#include "server/dyndns/tls_test_provider.hpp"
#include "server/support/side_section_fixture.hpp"

namespace kestrum::testing {
namespace {

ProviderRequest request_to(std::string url) {
  ProviderRequest request;
  request.url = std::move(url);
  request.headers = {{"User-Agent", "KESTRUM/1.3.20"}, {"Authorization", "Basic c2VjcmV0"}};
  return request;
}

TEST(ProviderTransport, ReturnsEveryStatusWithBodyAndWait) {
  FakeSkerrowProvider provider({
      {200, R"({"hosts":[]})", {{"Retry-After", " +120 "}}},
      {302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}},
      {503, "down", {{"retry-after", "soon"}}},
  });
  const OnlineSkerrowTransport transport;
  const auto first = transport.send(request_to(provider.origin() + "/api/v1/hosts"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"hosts":[]})");
  EXPECT_EQ(first->retry_after, std::optional<std::uint64_t>(120));

  // A redirect is an answer: the transport does not go to the other place.
  const auto redirect = transport.send(request_to(provider.origin() + "/moved"));
  ASSERT_TRUE(redirect.has_value());
  EXPECT_EQ(redirect->status, 302);

  const auto unavailable = transport.send(request_to(provider.origin() + "/x"));
  ASSERT_TRUE(unavailable.has_value());
  EXPECT_EQ(unavailable->status, 503);
  EXPECT_EQ(unavailable->retry_after, std::nullopt);
  EXPECT_EQ(provider.requests().size(), 3u);
}

TEST(ProviderTransport, SendsMethodHeadersInOrderAndBody) {
  FakeSkerrowProvider provider({{201, "{}"}});
  const OnlineSkerrowTransport transport;
  ProviderRequest post = request_to(provider.origin() + "/api/v1/hosts");
  post.method = ProviderRequest::Method::Post;
  post.headers.emplace_back("Content-Type", "application/json");
  post.body = R"({"domain":"d.example","hostname":"a"})";
  ASSERT_TRUE(transport.send(post).has_value());
  ProviderRequest removal = request_to(provider.origin() + "/api/v1/hosts/a.d.example/ipv6");
  removal.method = ProviderRequest::Method::Delete;
  ASSERT_TRUE(transport.send(removal).has_value());

  const auto received = provider.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/api/v1/hosts");
  EXPECT_EQ(received[0].body, R"({"domain":"d.example","hostname":"a"})");
  std::vector<std::string> ours;
  for (const auto& [name, value] : received[0].headers) {
    if (name == "User-Agent" || name == "Authorization" || name == "Content-Type") {
      ours.push_back(name + ": " + value);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"User-Agent: KESTRUM/1.3.20",
                                            "Authorization: Basic c2VjcmV0",
                                            "Content-Type: application/json"}));
  EXPECT_EQ(received[1].method, "DELETE");
  EXPECT_EQ(received[1].body, "");
}

TEST(ProviderTransport, FailuresGiveNoAnswerAndOneLineWithoutSecrets) {
  struct FailureCase {
    const char* name;
    ScriptedAnswer answer;
    bool ipv6_only_provider;
    std::string line_start;
  };
  const std::vector<FailureCase> cases = {
      {"stalled", {200, "", {}, true}, false, "KESTRUM_SKERROW_UNREACHABLE error="},
      {"16385 bytes", {200, std::string(16385, 'x')}, false,
       "KESTRUM_SKERROW_UNREADABLE status=200 error="},
      {"IPv4 only to an IPv6-only provider", {200, "{}"}, true,
       "KESTRUM_SKERROW_UNREACHABLE error="},
  };
  for (const FailureCase& c : cases) {
    FakeSkerrowProvider provider({c.answer}, c.ipv6_only_provider);
    const OnlineSkerrowTransport transport(std::chrono::milliseconds(300));
    CapturedLines lines;
    EXPECT_EQ(transport.send(request_to(provider.origin() + "/api/v1/hosts")), std::nullopt)
        << c.name;
    ASSERT_EQ(lines.lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines.lines[0].starts_with(c.line_start)) << c.name << ": " << lines.lines[0];
    EXPECT_EQ(lines.lines[0].find("c2VjcmV0"), std::string::npos) << c.name;
  }
}

TEST(ProviderTransport, SixteenKibibytesAreStillAnAnswer) {
  FakeSkerrowProvider provider({{200, std::string(16384, 'x')}});
  const OnlineSkerrowTransport transport;
  const auto reply = transport.send(request_to(provider.origin() + "/"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body.size(), 16384u);
}

TEST(ProviderTransport, OfflineTransportAnswersNothingAndIsAnnouncedOnce) {
  FakeSkerrowProvider provider({{200, "{}"}});
  CapturedLines lines;
  ASSERT_EQ(::setenv("KESTRUM_SKERROW_OFFLINE", "", 1), 0);
  const auto transport = choose_skerrow_transport("api.skerrow.net");
  ASSERT_EQ(::unsetenv("KESTRUM_SKERROW_OFFLINE"), 0);
  EXPECT_EQ(transport->send(request_to(provider.origin() + "/")), std::nullopt);
  EXPECT_EQ(transport->send(request_to(provider.origin() + "/")), std::nullopt);
  EXPECT_EQ(lines.lines, (std::vector<std::string>{
                             "KESTRUM_SKERROW_OFFLINE KESTRUM_SKERROW_OFFLINE is set; "
                             "api.skerrow.net is never contacted\n"}));
  EXPECT_TRUE(provider.requests().empty());

  const auto online = choose_skerrow_transport("api.skerrow.net");
  EXPECT_NE(dynamic_cast<const OnlineSkerrowTransport*>(online.get()), nullptr);
}

TEST(ProviderTransport, HttpsIsVerifiedAgainstTheTrustedCertificates) {
  const testing::TlsTestIdentity identity;
  FakeSkerrowProvider provider({{200, R"({"hosts":[]})"}}, identity.tls);

  const OnlineSkerrowTransport trusting(OnlineSkerrowTransport::kDefaultLimit, identity.trusted_file);
  const auto reply = trusting.send(request_to(provider.origin() + "/api/v1/hosts"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"hosts":[]})");
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(provider.requests()[0].header("Authorization"), "Basic c2VjcmV0");

  // The system store does not know the test's certificate: no request gets through.
  CapturedLines lines;
  const OnlineSkerrowTransport system_store;
  EXPECT_EQ(system_store.send(request_to(provider.origin() + "/api/v1/hosts")), std::nullopt);
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_TRUE(lines.lines[0].starts_with("KESTRUM_SKERROW_UNREACHABLE error=")) << lines.lines[0];
  EXPECT_EQ(provider.requests().size(), 1u);
}

TEST(ProviderTransport, ExchangeKeepsTheCallersLimitsAndWritesNoLine) {
  FakeSkerrowProvider plain({{200, "0123456789A"}});
  const OnlineSkerrowTransport transport;
  CapturedLines lines;

  HttpExchangeLimits https_only;
  https_only.protocols = "https";
  const HttpExchangeResult refused = transport.exchange(request_to(plain.origin() + "/"), https_only);
  EXPECT_FALSE(refused.reply.has_value());
  EXPECT_FALSE(refused.error.empty());
  EXPECT_TRUE(plain.requests().empty());

  HttpExchangeLimits ten_bytes;
  ten_bytes.body_limit = 10;
  const HttpExchangeResult too_long = transport.exchange(request_to(plain.origin() + "/"), ten_bytes);
  EXPECT_FALSE(too_long.reply.has_value());
  EXPECT_EQ(too_long.status, std::optional<std::uint16_t>(200));
  EXPECT_EQ(too_long.error, "body longer than 10 bytes");

  HttpExchangeLimits eleven_bytes;
  eleven_bytes.body_limit = 11;
  const HttpExchangeResult fits = transport.exchange(request_to(plain.origin() + "/"), eleven_bytes);
  ASSERT_TRUE(fits.reply.has_value());
  EXPECT_EQ(fits.reply->body, "0123456789A");

  const HttpExchangeResult offline =
      OfflineSkerrowTransport().exchange(request_to(plain.origin() + "/"), eleven_bytes);
  EXPECT_FALSE(offline.reply.has_value());
  EXPECT_EQ(offline.error, "offline");
  EXPECT_EQ(plain.requests().size(), 2u);
  EXPECT_TRUE(lines.lines.empty());
}

} // namespace
} // namespace kestrum::testing
