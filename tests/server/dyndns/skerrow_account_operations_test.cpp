#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dyndns/skerrow_link.hpp"
#include "encoding/base64.hpp"
#include "dyndns/skerrow_sealed_data.hpp"
#include "server/dyndns/fake_skerrow_provider.hpp"
#include "server/dyndns/skerrow_link_fixture.hpp"

namespace kestrum::testing {
namespace {

constexpr std::string_view kTwoHosts =
    R"({"hosts":[{"fqdn":"a.example","status":"active"},{"fqdn":"b.example","hostname":"b",)"
    R"("ipv4":"192.0.2.1","ipv6":null,"status":"active","updated_at":"t"}],"limit":3})";

// An account stored for `email` with a properly sealed password.
void store_account(SkerrowLinkFixture& fixture, std::string_view email, std::string_view extra = "") {
  const std::string sealed = seal_provider_text(fixture.db().database(), "pw").value();
  store_section(fixture.db(), kSkerrowLinkSection,
                fmt::format(R"({{"account":{{"email":"{}","password":"{}"}}{}}})", email, sealed,
                            extra));
}

TEST(SkerrowAccountOperations, LinksAnAccountTheProviderAccepts) {
  FakeSkerrowProvider provider({{200, std::string(kTwoHosts)}});
  SkerrowLinkFixture fixture(provider.origin());
  store_section(fixture.db(), kSkerrowLinkSection,
                R"({"account":{"email":"Me@Example.org","password":"old"},"hosts":[{"fqdn":"k.example"}],)"
                R"("halted":"badauth","registration":{"id":"r","pollToken":"t","privateKey":"k",)"
                R"("email":"e","expiresAt":1,"pollInterval":10},"registrationOutcome":"failed"})");
  CapturedLines lines;
  const std::string password(512, ':');
  const auto hosts = fixture.link().link_account("  me@example.org ", password);
  ASSERT_TRUE(hosts.has_value());
  EXPECT_EQ(hosts->limit, 3u);
  ASSERT_EQ(hosts->hosts.size(), 2u);
  EXPECT_EQ(hosts->hosts[1].updated_at, "t");

  const auto sent = provider.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/v1/hosts");
  EXPECT_EQ(sent[0].header("User-Agent"), "KESTRUM/1.3.20");
  EXPECT_EQ(sent[0].header("Authorization"),
            "Basic " + encoding::encode_base64("me@example.org:" + password));

  const auto state = SkerrowLink::load_state(fixture.db().database());
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(state->account.has_value());
  EXPECT_EQ(state->account->email, "me@example.org");
  EXPECT_EQ(unseal_provider_text(fixture.db().database(), *state->account)->password, password);
  EXPECT_EQ(state->hosts.size(), 1u); // the same address in other case keeps its hosts
  EXPECT_EQ(state->halted, std::nullopt);
  EXPECT_EQ(state->registration, std::nullopt);
  EXPECT_EQ(state->registration_outcome, std::nullopt);
  EXPECT_TRUE(fixture.link().update_signal().take_pending());
  EXPECT_TRUE(fixture.link().change_signal().take_pending());
  EXPECT_FALSE(fixture.link().registration_signal().take_pending());
  EXPECT_EQ(fixture.stored(kSkerrowLinkSection)->find("::::"), std::string::npos);
  EXPECT_TRUE(lines.lines.empty());
}

TEST(SkerrowAccountOperations, LinkingStoresNothingUnlessAccepted) {
  struct RefusedCase {
    const char* name;
    std::string email;
    std::string password;
    std::optional<ScriptedAnswer> answer; // none: nothing may be sent
    SkerrowError error;
  };
  using Kind = SkerrowError::Kind;
  const auto error = [](Kind kind, std::string code = {},
                        std::optional<std::uint64_t> retry = std::nullopt) {
    return SkerrowError{kind, std::move(code), retry};
  };
  const std::vector<RefusedCase> cases = {
      {"513-byte password", "me@example.org", std::string(513, 'p'), std::nullopt, error(Kind::Invalid)},
      {"empty password", "me@example.org", "", std::nullopt, error(Kind::Invalid)},
      {"bad address", "me@", "pw", std::nullopt, error(Kind::Invalid)},
      {"refused credentials", "me@example.org", "pw", ScriptedAnswer{401, ""}, error(Kind::BadCredentials)},
      {"list without limit", "me@example.org", "pw", ScriptedAnswer{200, R"({"hosts":[]})"},
       error(Kind::Unexpected)},
      {"limit beyond u32", "me@example.org", "pw",
       ScriptedAnswer{200, R"({"hosts":[],"limit":4294967296})"}, error(Kind::Unexpected)},
      {"403", "me@example.org", "pw", ScriptedAnswer{403, R"({"error":"nope"})"}, error(Kind::Unexpected)},
      {"404", "me@example.org", "pw", ScriptedAnswer{404, ""}, error(Kind::Unexpected)},
      {"409 with a code", "me@example.org", "pw", ScriptedAnswer{409, R"({"error":"suspended"})"},
       error(Kind::Rejected, "suspended")},
      {"409 without body", "me@example.org", "pw", ScriptedAnswer{409, ""},
       error(Kind::Rejected, "bad_request")},
      {"429", "me@example.org", "pw", ScriptedAnswer{429, "", {{"Retry-After", "30"}}},
       error(Kind::RateLimited, {}, 30)},
  };
  for (const RefusedCase& c : cases) {
    FakeSkerrowProvider provider({c.answer.value_or(ScriptedAnswer{})});
    SkerrowLinkFixture fixture(provider.origin());
    const auto hosts = fixture.link().link_account(c.email, c.password);
    ASSERT_FALSE(hosts.has_value()) << c.name;
    EXPECT_EQ(hosts.error(), c.error) << c.name << ": " << error_debug(hosts.error());
    EXPECT_EQ(provider.requests().size(), c.answer ? 1u : 0u) << c.name;
    EXPECT_EQ(fixture.stored(kSkerrowLinkSection), std::nullopt) << c.name;
    EXPECT_FALSE(fixture.link().update_signal().take_pending()) << c.name;
  }
}

TEST(SkerrowAccountOperations, ListingHostsHaltsOnlyTheRefusedAccount) {
  {
    SkerrowLinkFixture fixture;
    const auto hosts = fixture.link().list_hosts();
    ASSERT_FALSE(hosts.has_value());
    EXPECT_EQ(hosts.error().kind, SkerrowError::Kind::NotLinked);
  }
  FakeSkerrowProvider provider({{200, std::string(kTwoHosts)}, {401, ""}});
  SkerrowLinkFixture fixture(provider.origin());
  store_account(fixture, "me@example.org");
  const auto listed = fixture.link().list_hosts();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->hosts.size(), 2u);
  EXPECT_EQ(provider.requests()[0].header("Authorization"),
            "Basic " + encoding::encode_base64("me@example.org:pw"));

  const auto refused = fixture.link().list_hosts();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SkerrowError::Kind::BadCredentials);
  EXPECT_EQ(SkerrowLink::load_state(fixture.db().database())->halted, "badauth");
  EXPECT_EQ(fixture.link().update_status().halt_code, SkerrowResultCode::Badauth);
}

TEST(SkerrowAccountOperations, ChecksAvailabilityWithEncodedComponents) {
  FakeSkerrowProvider provider({{200, R"({"available":false,"reason":"taken"})"}, {200, "[true]"},
                                {200, "{}"}});
  SkerrowLinkFixture fixture(provider.origin());
  EXPECT_EQ(fixture.link().check_availability(" my home ", "d.example"),
            (Availability{false, "taken"}));
  EXPECT_EQ(fixture.link().check_availability(std::string(63, 'a'), std::string(253, 'd')),
            (Availability{true, std::nullopt}));
  EXPECT_EQ(fixture.link().check_availability("x", "d.example").error().kind,
            SkerrowError::Kind::Unexpected);
  for (const auto& [label, domain] : std::vector<std::pair<std::string, std::string>>{
           {std::string(64, 'a'), "d.example"}, {"  \t", "d.example"}, {"a", std::string(254, 'd')},
           {"a", " "}}) {
    EXPECT_EQ(fixture.link().check_availability(label, domain).error().kind,
              SkerrowError::Kind::Invalid);
  }
  const auto sent = provider.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/api/v1/hostnames/availability?name=my%20home&domain=d.example");
  EXPECT_EQ(sent[0].header("Authorization"), "");
}

TEST(SkerrowAccountOperations, ChoosesThePrimaryHostByItsNormalName) {
  SkerrowLinkFixture fixture;
  EXPECT_EQ(fixture.link().set_primary_host("a.example").error().kind, SkerrowError::Kind::NotLinked);
  store_account(fixture, "me@example.org", R"(,"hosts":[{"fqdn":"a.example"},{"fqdn":"b.example"}])");
  EXPECT_EQ(fixture.link().set_primary_host("c.example").error().kind, SkerrowError::Kind::Invalid);
  EXPECT_EQ(fixture.link().set_primary_host("not a name").error().kind, SkerrowError::Kind::Invalid);
  EXPECT_FALSE(fixture.link().change_signal().take_pending());

  ASSERT_TRUE(fixture.link().set_primary_host(" B.EXAMPLE. ").has_value());
  EXPECT_EQ(SkerrowLink::load_state(fixture.db().database())->primary, "b.example");
  EXPECT_TRUE(fixture.link().change_signal().take_pending());
  const auto revision = testing::stored_row(fixture.db(), kSkerrowLinkSection)->revision;
  ASSERT_TRUE(fixture.link().set_primary_host("b.example").has_value());
  EXPECT_EQ(testing::stored_row(fixture.db(), kSkerrowLinkSection)->revision, revision);
  EXPECT_TRUE(fixture.link().change_signal().take_pending());
}

} // namespace
} // namespace kestrum::testing
