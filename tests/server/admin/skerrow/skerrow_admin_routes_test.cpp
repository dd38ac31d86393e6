// The dynamic DNS administration routes over a real link, a scripted loopback provider
// and the default settings.

#include "admin/skerrow/skerrow_admin_routes.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dyndns/provider_transport.hpp"
#include "dyndns/skerrow_sealed_data.hpp"
#include "server/admin/settings/settings_route_fixture.hpp"
#include "server/dyndns/fake_skerrow_provider.hpp"
#include "server/support/side_section_fixture.hpp"
#include "settings/open_nap_settings_apply.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum::testing {
namespace {

constexpr std::int64_t kRouteNow = 1'700'000'000;

// Fails every provider request by throwing, as an operation that breaks would.
class ThrowingTransport final : public SkerrowTransport {
public:
  std::optional<ProviderReply> send(const ProviderRequest&) const override {
    throw std::runtime_error("broken");
  }
};

class SkerrowRoutesTest : public testing::SettingsRouteFixture {
protected:
  // A link talking to `provider` (none: the offline transport).
  void use_link(const FakeSkerrowProvider* provider,
                std::shared_ptr<const SkerrowTransport> transport = nullptr) {
    const std::string origin = provider ? provider->origin() : std::string(kSkerrowProviderOrigin);
    if (!transport) {
      transport = provider ? std::shared_ptr<const SkerrowTransport>(
                                 std::make_shared<OnlineSkerrowTransport>())
                           : std::make_shared<OfflineSkerrowTransport>();
    }
    link_ = std::make_shared<SkerrowLink>(db_.database(), std::move(transport),
                                          SkerrowOrigins{origin, origin}, io_.get_executor());
    services_.skerrow_link = link_;
  }

  AdminRouter router() {
    return skerrow_admin_routes(
        SkerrowAdminRouteState{SkerrowRouteState{&pool_, [] { return kRouteNow; }}, before_save_});
  }

  AdminResponse send(std::string method, std::string tail, std::string body = {}) {
    SettingsCall request(std::move(method), "/api/v1/admin/skerrow" + tail, std::move(body));
    return call(router(), std::move(request));
  }

  void store_linked(std::string_view extra = "") {
    const std::string sealed = seal_provider_text(db_.database(), "pw").value();
    store_section(db_, kSkerrowLinkSection,
                  fmt::format(R"({{"account":{{"email":"me@example.org","password":"{}"}}{}}})",
                              sealed, extra));
  }

  std::optional<std::string> stored_link() {
    auto row = testing::stored_row(db_, kSkerrowLinkSection);
    return row ? std::optional<std::string>(row->json_value) : std::nullopt;
  }

  std::string server_fqdn() { return load_open_nap_settings(db_.database()).value().runtime.server_fqdn; }

  std::shared_ptr<SkerrowLink> link_;
  BeforeServerNameSave before_save_;
};

struct SkerrowRouteCase {
  const char* method;
  const char* tail;
  bool host_route;
};

const std::vector<SkerrowRouteCase>& every_route() {
  static const std::vector<SkerrowRouteCase> routes{
      {"GET", "", false},           {"PUT", "/account", false},     {"DELETE", "/account", false},
      {"POST", "/registration", false}, {"DELETE", "/registration", false},
      {"GET", "/hosts", false},     {"POST", "/hosts", true},       {"PUT", "/host", true},
      {"GET", "/domains", false},   {"GET", "/availability", false}, {"POST", "/update", false},
      {"PUT", "/ipv6", false},      {"DELETE", "/ipv6", false},
  };
  return routes;
}

TEST_F(SkerrowRoutesTest, TheAdministratorThenTheHandlesComeBeforeAnyBody) {
  use_link(nullptr);
  for (const SkerrowRouteCase& route : every_route()) {
    SCOPED_TRACE(fmt::format("{} {}", route.method, route.tail));
    SettingsCall anonymous(route.method, std::string("/api/v1/admin/skerrow") + route.tail,
                           "not json at all");
    anonymous.content_type = "text/plain";
    anonymous.admin = std::nullopt;
    const AdminResponse refused = call(router(), anonymous);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, "");

    services_.skerrow_link = nullptr;
    SettingsCall unlinked(route.method, std::string("/api/v1/admin/skerrow") + route.tail, "x");
    const AdminResponse missing = call(router(), unlinked);
    EXPECT_EQ(missing.status, 500u);
    EXPECT_TRUE(missing.body.starts_with("Missing request extension")) << missing.body;
    EXPECT_NE(missing.body.find("SkerrowLink"), std::string::npos);
    services_.skerrow_link = link_;

    if (route.host_route) {
      services_.settings_control = nullptr;
      const AdminResponse no_settings = call(router(), unlinked);
      EXPECT_EQ(no_settings.status, 500u);
      EXPECT_NE(no_settings.body.find("OpenNapSettingsControl"), std::string::npos);
      services_.settings_control = control_;
    }
  }
}

TEST_F(SkerrowRoutesTest, MethodsOutsideTheTableAre405AndHeadIsServedByGet) {
  use_link(nullptr);
  EXPECT_EQ(send("POST", "").status, 405u);
  EXPECT_EQ(send("GET", "/account").status, 405u);
  EXPECT_EQ(send("PUT", "/update").status, 405u);
  const AdminResponse head = send("HEAD", "");
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.starts_with(R"({"service":)")) << head.body;
}

TEST_F(SkerrowRoutesTest, RefusedBodiesNeverReachTheProvider) {
  FakeSkerrowProvider provider({{200, R"({"hosts":[],"limit":3})"}});
  use_link(&provider);
  struct Case {
    const char* name;
    const char* method;
    const char* tail;
    std::string content_type;
    std::string body;
    unsigned status;
    std::string_view begins;
  };
  const std::vector<Case> cases{
      {"text/plain", "PUT", "/account", "text/plain", R"({"email":"a@b.c","password":"p"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"third key", "PUT", "/account", "application/json",
       R"({"email":"a@b.c","password":"p","x":1})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"cut short", "PUT", "/account", "application/json", R"({"email":)", 400,
       "Failed to parse the request body as JSON"},
      {"513-byte password", "PUT", "/account", "application/merge-patch+json",
       fmt::format(R"({{"email":"a@example.org","password":"{}"}})", std::string(513, 'p')), 422,
       R"({"error":"invalid_input"})"},
      {"no locale", "POST", "/registration", "application/json", R"({"email":"a@example.org"})",
       422, "Failed to deserialize the JSON body into the target type"},
      {"address without at sign", "POST", "/registration", "application/json",
       R"({"email":"nobody","locale":"ja"})", 422, R"({"error":"invalid_input"})"},
      {"ipv6 switch as text", "PUT", "/ipv6", "application/json", R"({"registerIpv6":"false"})",
       422, "Failed to deserialize the JSON body into the target type"},
      {"hosts with a second key", "PUT", "/host", "application/json",
       R"({"fqdns":[],"more":true})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"64-byte label", "POST", "/hosts", "application/json",
       fmt::format(R"({{"hostname":"{}","domain":"example.net"}})", std::string(64, 'a')), 422,
       R"({"error":"invalid_input"})"},
  };
  for (const Case& c : cases) {
    SettingsCall request(c.method, std::string("/api/v1/admin/skerrow") + c.tail, c.body);
    request.content_type = c.content_type;
    const AdminResponse answer = call(router(), request);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_TRUE(answer.body.starts_with(c.begins)) << c.name << ": " << answer.body;
  }
  EXPECT_TRUE(provider.requests().empty());
  EXPECT_EQ(stored_link(), std::nullopt);
}

TEST_F(SkerrowRoutesTest, ErrorAnswersCarryTheirKeysInByteOrder) {
  using Kind = SkerrowError::Kind;
  struct Case {
    SkerrowError error;
    unsigned status;
    const char* body;
  };
  const std::vector<Case> cases{
      {skerrow_error(Kind::Invalid), 422, R"({"error":"invalid_input"})"},
      {skerrow_error(Kind::NotLinked), 409, R"({"error":"not_linked"})"},
      {skerrow_error(Kind::BadCredentials), 422, R"({"error":"bad_credentials"})"},
      {SkerrowError{Kind::Rejected, "taken", {}}, 422, R"({"code":"taken","error":"rejected"})"},
      {SkerrowError{Kind::RateLimited, {}, {}}, 429, R"({"error":"rate_limited","retryAfter":null})"},
      {SkerrowError{Kind::RateLimited, {}, 120}, 429, R"({"error":"rate_limited","retryAfter":120})"},
      {SkerrowError{Kind::Unavailable, "maintenance", 30}, 503,
       R"({"code":"maintenance","error":"skerrow_unavailable","retryAfter":30})"},
      {SkerrowError{Kind::Unavailable, "maintenance", {}}, 503,
       R"({"code":"maintenance","error":"skerrow_unavailable","retryAfter":null})"},
      {skerrow_error(Kind::Unreachable), 502, R"({"error":"skerrow_unreachable"})"},
      {skerrow_error(Kind::Unexpected), 502, R"({"error":"skerrow_unexpected"})"},
      {skerrow_error(Kind::Storage), 503, R"({"error":"skerrow_link_unavailable"})"},
  };
  for (const Case& c : cases) {
    const AdminResponse answer = skerrow_error_response(c.error);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.header("content-type"), "application/json");
  }
}

TEST_F(SkerrowRoutesTest, AnOperationThatThrowsIsAnsweredAsStorage) {
  use_link(nullptr, std::make_shared<ThrowingTransport>());
  const AdminResponse answer = send("GET", "/domains");
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.body, R"({"error":"skerrow_link_unavailable"})");
}

TEST_F(SkerrowRoutesTest, LinkingAnAccountAnswersItsHostsAndRefusedCredentialsStoreNothing) {
  FakeSkerrowProvider provider(
      {{401},
       {200, R"({"hosts":[{"fqdn":"a.example.net","status":"active"}],"limit":5})"}});
  use_link(&provider);
  const std::string password(512, 'p');
  const std::string body =
      fmt::format(R"({{"email":"me@example.org","password":"{}"}})", password);
  const AdminResponse refused = send("PUT", "/account", body);
  EXPECT_EQ(refused.status, 422u);
  EXPECT_EQ(refused.body, R"({"error":"bad_credentials"})");
  EXPECT_EQ(stored_link(), std::nullopt);

  const AdminResponse linked = send("PUT", "/account", body);
  EXPECT_EQ(linked.status, 200u);
  EXPECT_EQ(linked.body, R"({"hosts":[{"fqdn":"a.example.net","hostname":null,"ipv4":null,)"
                         R"("ipv6":null,"status":"active","updatedAt":null}],"limit":5})");
  ASSERT_EQ(provider.requests().size(), 2u);
  const std::optional<std::string> stored = stored_link();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->find(password), std::string::npos);

  const AdminResponse status = send("GET", "");
  EXPECT_TRUE(status.body.starts_with(R"({"service":)")) << status.body;
  EXPECT_NE(status.body.find(R"("account":{"email":"me@example.org"})"), std::string::npos);
}

TEST_F(SkerrowRoutesTest, UnlinkingSaysWhetherAaaaRecordsMayRemain) {
  use_link(nullptr);
  const AdminResponse empty = send("DELETE", "/account");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_TRUE(empty.body.starts_with(R"({"aaaaMayRemain":false,"account":null,)")) << empty.body;
  EXPECT_TRUE(empty.body.ends_with(R"("service":")" + std::string(kSkerrowProviderOrigin) + "\"}"))
      << empty.body;

  // A published address and a provider that cannot be reached.
  store_linked(R"(,"hosts":[{"fqdn":"a.example.net"}],"primary":"a.example.net")");
  store_section(db_, kSkerrowIpv6Section,
                R"({"registerIpv6":true,"lastSentIpv6":"2001:db8::1","lastSentAt":5})");
  const AdminResponse unreachable = send("DELETE", "/account");
  EXPECT_EQ(unreachable.status, 200u);
  EXPECT_TRUE(unreachable.body.starts_with(R"({"aaaaMayRemain":true,"account":null,)"))
      << unreachable.body;
  EXPECT_EQ(SkerrowLink::load_state(db_.database())->account, std::nullopt);
}

TEST_F(SkerrowRoutesTest, RegistrationSendsJaOnlyForExactlyJa) {
  const std::string accepted =
      R"({"registration_id":"reg-1","poll_token":"tok","expires_at":"2030-01-01T00:00:00Z",)"
      R"("poll_interval":11})";
  for (const auto& [locale, sent] : std::vector<std::pair<std::string, std::string>>{
           {"JA", "en"}, {"ja-JP", "en"}, {"", "en"}, {"ja", "ja"}}) {
    FakeSkerrowProvider provider({{202, accepted}});
    use_link(&provider);
    const AdminResponse answer = send(
        "POST", "/registration",
        fmt::format(R"({{"email":"me@example.org","locale":"{}"}})", locale));
    ASSERT_EQ(provider.requests().size(), 1u) << locale;
    EXPECT_NE(provider.requests()[0].body.find(fmt::format(R"("locale":"{}")", sent)),
              std::string::npos)
        << locale << ": " << provider.requests()[0].body;
    (void)answer;
  }
  const AdminResponse cleared = send("DELETE", "/registration");
  EXPECT_EQ(cleared.status, 200u);
  EXPECT_NE(cleared.body.find(R"("registration":null,"registrationOutcome":null)"),
            std::string::npos)
      << cleared.body;
}

TEST_F(SkerrowRoutesTest, ProviderDocumentsArePassedOnInTheirKeyOrder) {
  FakeSkerrowProvider provider(
      {{200, R"({"hosts":[],"limit":4})"},
       {200, R"({"domains":[{"domain":"example.net"}],"hostname_rule":{"min":3,"max":20,)"
             R"("pattern":"^[a-z]+$","no_double_hyphen":true},"extra":1})"},
       {200, R"({"domains":[]})"},
       {200, R"({"available":true})"}});
  use_link(&provider);
  store_linked();
  EXPECT_EQ(send("GET", "/hosts").body, R"({"hosts":[],"limit":4})");
  const AdminResponse domains = send("GET", "/domains");
  EXPECT_EQ(domains.status, 200u);
  EXPECT_EQ(domains.body, R"({"domains":["example.net"],"rule":{"min":3,"max":20,)"
                          R"("pattern":"^[a-z]+$","noDoubleHyphen":true}})");
  const AdminResponse no_rule = send("GET", "/domains");
  EXPECT_EQ(no_rule.status, 502u);
  EXPECT_EQ(no_rule.body, R"({"error":"skerrow_unexpected"})");

  const std::size_t sent_before = provider.requests().size();
  const AdminRouter routes = router();
  {
    AdminRequest request;
    request.method = "GET";
    request.path = "/api/v1/admin/skerrow/availability";
    request.query = "name=home";
    request.admin = AuthenticatedAdmin{};
    request.services = std::make_shared<const AdminServices>(services_);
    const AdminResponse refused = testing::run_coro(io_, [&] { return routes.handle(std::move(request)); });
    EXPECT_EQ(refused.status, 400u);
    EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string")) << refused.body;
  }
  EXPECT_EQ(provider.requests().size(), sent_before);
  {
    AdminRequest request;
    request.method = "GET";
    request.path = "/api/v1/admin/skerrow/availability";
    request.query = "name=home&domain=example.net&other=1";
    request.admin = AuthenticatedAdmin{};
    request.services = std::make_shared<const AdminServices>(services_);
    const AdminResponse answer = testing::run_coro(io_, [&] { return routes.handle(std::move(request)); });
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"available":true,"reason":null})");
  }
}

TEST_F(SkerrowRoutesTest, RoutesThatNeedAnAccountAnswerNotLinked) {
  use_link(nullptr);
  for (const auto& [method, tail] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/ipv6"}, {"POST", "/update"}, {"GET", "/hosts"}}) {
    SettingsCall request(method, "/api/v1/admin/skerrow" + tail, R"({"ignored":true})");
    const AdminResponse answer = call(router(), request);
    EXPECT_EQ(answer.status, 409u) << method << tail;
    EXPECT_EQ(answer.body, R"({"error":"not_linked"})");
  }
  const AdminResponse off = send("PUT", "/ipv6", R"({"registerIpv6":false})");
  EXPECT_EQ(off.status, 200u);
  EXPECT_NE(off.body.find(R"("register":false)"), std::string::npos) << off.body;
}

TEST_F(SkerrowRoutesTest, TheHostAnswerAdoptsThePrimaryHostAsServerName) {
  use_link(nullptr);
  store_linked();
  // No primary host: no "serverNameSaved".
  const AdminResponse none = send("PUT", "/host", R"({"fqdns":[]})");
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.body.find("serverNameSaved"), std::string::npos) << none.body;
  EXPECT_TRUE(none.body.starts_with(R"({"account":{"email":"me@example.org"},"fqdn":)")) << none.body;

  // The name the server already has: true, no new revision.
  const std::uint64_t revision = stored_revision();
  const AdminResponse equal = send("PUT", "/host", R"({"fqdns":["kestrum.example"]})");
  EXPECT_NE(equal.body.find(R"("serverNameSaved":true,"service":)"), std::string::npos)
      << equal.body;
  EXPECT_EQ(stored_revision(), revision);

  // Another name, saved by the loopback administrator.
  const AdminResponse saved = send("PUT", "/host", R"({"fqdns":["Home.Example.NET"]})");
  EXPECT_NE(saved.body.find(R"("serverNameSaved":true)"), std::string::npos) << saved.body;
  EXPECT_EQ(server_fqdn(), "home.example.net");
  EXPECT_EQ(testing::stored_row(db_, "open_nap_runtime")->updated_by, "loopback-admin");
}

TEST_F(SkerrowRoutesTest, ServerNameAttemptsEndAfterThreeConflictsOrARefusal) {
  use_link(nullptr);
  store_linked();
  // Another writer saves a name of its own between the load and the save.
  int conflicts = 0;
  before_save_ = [this, &conflicts](int attempt) {
    if (attempt >= conflicts) {
      return;
    }
    auto settings = load_open_nap_settings(db_.database()).value();
    const std::uint64_t expected = settings.revision;
    settings.runtime = apply_server_fqdn(settings.runtime, fmt::format("other{}.example", attempt)).value();
    ASSERT_TRUE(apply_open_nap_settings(*control_, expected, std::move(settings), "other").has_value());
  };
  conflicts = 1;
  const AdminResponse second = send("PUT", "/host", R"({"fqdns":["one.example.net"]})");
  EXPECT_NE(second.body.find(R"("serverNameSaved":true)"), std::string::npos) << second.body;
  EXPECT_EQ(server_fqdn(), "one.example.net");

  conflicts = 3;
  const AdminResponse lost = send("PUT", "/host", R"({"fqdns":["two.example.net"]})");
  EXPECT_EQ(lost.status, 200u);
  EXPECT_NE(lost.body.find(R"("serverNameSaved":false)"), std::string::npos) << lost.body;
  EXPECT_EQ(server_fqdn(), "other2.example");

  // A name whose welcome frames do not fit the payload limit.
  before_save_ = {};
  set_runtime("maxPayload", "200");
  const std::string long_name = std::string(60, 'a') + "." + std::string(60, 'b') + "." +
                                std::string(60, 'c') + ".example.net";
  const AdminResponse refused =
      send("PUT", "/host", fmt::format(R"({{"fqdns":["{}"]}})", long_name));
  EXPECT_EQ(refused.status, 200u);
  EXPECT_NE(refused.body.find(R"("serverNameSaved":false)"), std::string::npos) << refused.body;
  EXPECT_EQ(server_fqdn(), "other2.example");
}

} // namespace
} // namespace kestrum::testing
