#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dyndns/skerrow_link.hpp"
#include "server/dyndns/fake_skerrow_provider.hpp"
#include "server/dyndns/skerrow_link_fixture.hpp"

namespace kestrum::testing {
namespace skerrow_admin_operations_test {
namespace {

using Kind = SkerrowError::Kind;

constexpr std::int64_t kAdminNow = 1'700'000'000;

TEST(SkerrowCreateHost, CreatesAtTheProviderAndServesTheHost) {
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{201, R"({"fqdn":"MyHost.Example.NET."})"}});
  SkerrowLinkFixture fixture(provider.origin());
  fixture.store_linked(R"(,"hosts":[{"fqdn":"old.example"}],"primary":"old.example")");
  EXPECT_EQ(fixture.link().create_host(" MyHost ", "Example.NET", kAdminNow), "myhost.example.net");
  const auto sent = provider.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/v1/hosts");
  EXPECT_EQ(sent[0].body, R"({"domain":"example.net","hostname":"myhost"})");
  const SkerrowLinkState state = fixture.state();
  EXPECT_EQ(stored_host_names(state), (std::vector<std::string>{"old.example", "myhost.example.net"}));
  EXPECT_EQ(state.primary, "old.example");
  // Created again: served once.
  EXPECT_EQ(fixture.link().create_host("myhost", "example.net", kAdminNow), "myhost.example.net");
  EXPECT_EQ(fixture.state().hosts.size(), 2u);
}

TEST(SkerrowCreateHost, RefusesBeforeAndAfterTheProvider) {
  struct Case {
    const char* name;
    std::string label;
    std::string domain;
    std::size_t stored_hosts;
    bool linked;
    std::optional<ScriptedAnswer> answer; // none: nothing may be sent
    Kind kind;
  };
  const Case cases[] = {
      {"64-byte label", std::string(64, 'a'), "example.net", 0, true, std::nullopt, Kind::Invalid},
      {"empty label", " ", "example.net", 0, true, std::nullopt, Kind::Invalid},
      {"empty domain", "a", "", 0, true, std::nullopt, Kind::Invalid},
      {"254-byte domain", "a", std::string(254, 'd'), 0, true, std::nullopt, Kind::Invalid},
      {"20 hosts served", "a", "example.net", 20, true, std::nullopt, Kind::Invalid},
      {"no account", "a", "example.net", 0, false, std::nullopt, Kind::NotLinked},
      {"200 instead of 201", "a", "example.net", 0, true, ScriptedAnswer{200, R"({"fqdn":"a.example.net"})"},
       Kind::Unexpected},
      {"taken", "a", "example.net", 0, true, ScriptedAnswer{409, R"({"error":"taken"})"}, Kind::Rejected},
      {"unreadable 201", "a", "example.net", 0, true, ScriptedAnswer{201, "{}"}, Kind::Unexpected},
  };
  for (const Case& c : cases) {
    FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{c.answer.value_or(ScriptedAnswer{201, R"({"fqdn":"a.example.net"})"})});
    SkerrowLinkFixture fixture(provider.origin());
    std::string hosts;
    for (std::size_t i = 0; i < c.stored_hosts; ++i) {
      hosts += fmt::format(R"({}{{"fqdn":"h{}.example"}})", i == 0 ? "" : ",", i);
    }
    if (c.linked) {
      fixture.store_linked(c.stored_hosts == 0 ? "" : fmt::format(R"(,"hosts":[{}])", hosts));
    }
    EXPECT_EQ(fixture.link().create_host(c.label, c.domain, kAdminNow).error().kind, c.kind) << c.name;
    EXPECT_EQ(provider.requests().size(), c.answer ? 1u : 0u) << c.name;
  }
}

TEST(SkerrowUnlink, ClearsTheAccountAndSaysWhetherRecordsMayRemain) {
  struct Case {
    const char* name;
    ScriptedAnswer deletion;
    bool may_remain;
  };
  for (const Case& c : {Case{"removed", {200, R"({"removed":true})"}, false},
                        Case{"refused", {500}, true}}) {
    FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{c.deletion});
    SkerrowLinkFixture fixture(provider.origin());
    fixture.store_linked(R"(,"deviceSeed":"5eed","hosts":[{"fqdn":"a.example"}],"halted":"abuse")");
    store_section(fixture.db(), kSkerrowIpv6Section,
                  R"({"registerIpv6":true,"lastSentIpv6":"2001:db8::1","lastSentAt":4,"other":1})");
    fixture.link().change_update_status([](SkerrowUpdateStatus& status) {
      status.reachability = SkerrowReachabilityCache{};
    });
    CapturedLines lines;
    EXPECT_EQ(fixture.link().unlink(kAdminNow), c.may_remain) << c.name;
    EXPECT_EQ(provider.requests().size(), 1u) << c.name;
    EXPECT_EQ(fixture.stored(kSkerrowLinkSection), R"({"deviceSeed":"5eed"})") << c.name;
    EXPECT_EQ(fixture.stored(kSkerrowIpv6Section),
              R"({"deletePending":false,"lastDelete":null,"lastSentAt":0,"lastSentIpv6":null,)"
              R"("other":1,"pendingHosts":[],"registerIpv6":true})")
        << c.name;
    const SkerrowUpdateStatus status = fixture.link().update_status();
    EXPECT_FALSE(status.unlinking);
    EXPECT_EQ(status.reachability, std::nullopt);
    EXPECT_TRUE(fixture.link().change_signal().take_pending());
  }
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{200}});
  SkerrowLinkFixture unlinked(provider.origin());
  store_section(unlinked.db(), kSkerrowLinkSection, R"({"hosts":[{"fqdn":"a.example"}]})");
  store_section(unlinked.db(), kSkerrowIpv6Section, R"({"lastSentIpv6":"2001:db8::1"})");
  EXPECT_EQ(unlinked.link().unlink(kAdminNow), false);
  EXPECT_TRUE(provider.requests().empty());
  EXPECT_EQ(unlinked.stored(kSkerrowLinkSection), "{}");
}

TEST(SkerrowAdminReads, AHostListRefusedAfterTheAccountChangedHaltsNothing) {
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{401}});
  testing::AccountDatabase* db = nullptr;
  auto relink = [&db](int) {
    store_section(*db, kSkerrowLinkSection, R"({"account":{"email":"other@example.org","password":"x"}})");
  };
  SkerrowLinkFixture fixture(provider.origin(), {},
                             std::make_shared<testing::GapTransport>(std::set<int>{}, relink));
  db = &fixture.db();
  fixture.store_linked();
  EXPECT_EQ(fixture.link().list_hosts().error().kind, Kind::BadCredentials);
  EXPECT_EQ(fixture.state().halted, std::nullopt);
}

TEST(SkerrowAdminReads, DomainsAndStatus) {
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{200, R"({"domains":[{"domain":"example.net"}],"hostname_rule":{"min":3,"max":20,)"
             R"("pattern":"^[a-z]+$","no_double_hyphen":true},"more":[]})"},
       {503}});
  SkerrowLinkFixture fixture(provider.origin());
  const auto domains = fixture.link().fetch_domains();
  ASSERT_TRUE(domains.has_value());
  EXPECT_EQ(domains->domains, (std::vector<std::string>{"example.net"}));
  EXPECT_EQ(domains->rule.max, 20u);
  EXPECT_TRUE(provider.requests().at(0).header("Authorization").empty());
  EXPECT_EQ(fixture.link().fetch_domains().error().kind, Kind::Unavailable);

  fixture.store_linked(R"(,"hosts":[{"fqdn":"a.example"}])");
  const auto view = fixture.link().status_view();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->service, provider.origin());
  EXPECT_EQ(view->max_hosts, 20u);
  EXPECT_EQ(view->fqdn, "a.example");
  EXPECT_EQ(view->ipv6.current_state, "unknown"); // no listener knowledge here
  EXPECT_EQ(view->to_json_text().find("pw"), std::string::npos);
}

} // namespace
} // namespace skerrow_admin_operations_test
} // namespace kestrum::testing
