#include "dyndns/skerrow_link_state.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dyndns/skerrow_link.hpp"
#include "json/json_codec.hpp"
#include "server/dyndns/skerrow_link_fixture.hpp"

namespace kestrum::testing {
namespace {

constexpr std::string_view kAccount = R"("account":{"email":"a@b.example","password":"c2VhbGVk"})";

// Each stored text as it loads, shown by storing it back.
TEST(SkerrowLinkState, LoadsSettlesAndStoresBack) {
  struct LinkStateLoadCase {
    const char* name;
    std::optional<std::string> stored; // none: no row
    std::string written;
  };
  const std::vector<LinkStateLoadCase> cases = {
      {"no row", std::nullopt, "{}"},
      {"empty object", "{}", "{}"},
      {"empty array", "[]", "{}"},
      {"empty hosts only", R"({"hosts":[]})", "{}"},
      {"nulls", R"({"deviceSeed":null,"account":null,"halted":null,"registration":null})", "{}"},
      {"fqdn alone", R"({"fqdn":"n.example"})", R"({"hosts":[{"fqdn":"n.example"}],"primary":"n.example"})"},
      {"fqdn beside a host", R"({"fqdn":"n.example","hosts":[{"fqdn":"m.example"}],"primary":"n.example"})",
       R"({"hosts":[{"fqdn":"m.example"}],"primary":"m.example"})"},
      {"primary naming no host", R"({"hosts":[{"fqdn":"a.example"},{"fqdn":"b.example"}],"primary":"B.example"})",
       R"({"hosts":[{"fqdn":"a.example"},{"fqdn":"b.example"}],"primary":"a.example"})"},
      {"primary without hosts", R"({"primary":"a.example"})", "{}"},
      {"full document in key order",
       std::string(R"({"registrationOutcome":"failed","registration":{"id":"r1","pollToken":"dA==",)"
                   R"("privateKey":"aw==","email":"a@b.example","expiresAt":-1,"pollInterval":10},)"
                   R"("halted":"badauth","lastResult":{"code":"good","at":5},"lastSuccess":{"ip":"192.0.2.1","at":4},)"
                   R"("primary":"b.example","hosts":[{"fqdn":"a.example","result":{"code":"nohost","at":3},)"
                   R"("halted":"nohost"},{"fqdn":"b.example"}],)") +
           std::string(kAccount) + R"(,"deviceSeed":"00ff"})",
       std::string(R"({"deviceSeed":"00ff",)") + std::string(kAccount) +
           R"(,"hosts":[{"fqdn":"a.example","result":{"code":"nohost","at":3},"halted":"nohost"},)"
           R"({"fqdn":"b.example"}],"primary":"b.example","lastSuccess":{"ip":"192.0.2.1","at":4},)"
           R"("lastResult":{"code":"good","at":5},"halted":"badauth","registration":{"id":"r1",)"
           R"("pollToken":"dA==","privateKey":"aw==","email":"a@b.example","expiresAt":-1,)"
           R"("pollInterval":10},"registrationOutcome":"failed"})"},
  };
  for (const LinkStateLoadCase& c : cases) {
    SkerrowLinkFixture fixture;
    if (c.stored) {
      store_section(fixture.db(), kSkerrowLinkSection, *c.stored);
    }
    auto state = SkerrowLink::load_state(fixture.db().database());
    ASSERT_TRUE(state.has_value()) << c.name;
    EXPECT_EQ(state->fqdn, std::nullopt) << c.name;
    ASSERT_TRUE(fixture.link().store_state(*state).has_value()) << c.name;
    EXPECT_EQ(fixture.stored(kSkerrowLinkSection), c.written) << c.name;
  }
}

TEST(SkerrowLinkState, UnreadableDocumentIsNamedAndLeftAlone) {
  struct UnreadableCase {
    const char* name;
    std::string stored;
    std::string line;
  };
  const std::vector<UnreadableCase> cases = {
      {"unknown top-level key", R"({"Account":{}})",
       "KESTRUM_SKERROW_LINK_UNREADABLE error=unknown field `Account`, expected one of "
       "`deviceSeed`, `account`, `fqdn`, `hosts`, `primary`, `lastSuccess`, `lastResult`, "
       "`halted`, `registration`, `registrationOutcome` at line 1 column 10\n"},
      {"unknown key in account", R"({"account":{"email":"e","password":"p","x":1}})", ""},
      {"unknown key in a host", R"({"hosts":[{"fqdn":"a.example","y":1}]})", ""},
      {"unknown key in a result", R"({"lastResult":{"code":"good","at":1,"z":1}})", ""},
      {"repeated key", R"({"halted":"a","halted":"b"})", ""},
      {"host without fqdn", R"({"hosts":[{}]})", ""},
      {"text after the object", R"({} x)", ""},
      {"negative poll interval",
       R"({"registration":{"id":"r","pollToken":"t","privateKey":"k","email":"e","expiresAt":1,"pollInterval":-1}})",
       ""},
      {"sealed value in a wrong place", R"({"hosts":"c2VjcmV0"})", ""},
      {"secret as a wrong type", R"({"account":{"email":"e","password":5},"deviceSeed":7})", ""},
  };
  for (const UnreadableCase& c : cases) {
    SkerrowLinkFixture fixture;
    store_section(fixture.db(), kSkerrowLinkSection, c.stored);
    const auto before = stored_row(fixture.db(), kSkerrowLinkSection);
    CapturedLines lines;
    const auto state = SkerrowLink::load_state(fixture.db().database());
    ASSERT_FALSE(state.has_value()) << c.name;
    EXPECT_EQ(state.error().kind, SkerrowError::Kind::Storage) << c.name;
    ASSERT_EQ(lines.lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines.lines[0].starts_with("KESTRUM_SKERROW_LINK_UNREADABLE error=")) << c.name;
    if (!c.line.empty()) {
      EXPECT_EQ(lines.lines[0], c.line) << c.name;
    }
    EXPECT_EQ(lines.lines[0].find("c2VjcmV0"), std::string::npos) << c.name;
    EXPECT_EQ(stored_row(fixture.db(), kSkerrowLinkSection), before) << c.name;
  }
}

TEST(SkerrowLinkState, StoresRaiseTheRevisionAndFollowTheHaltWord) {
  SkerrowLinkFixture fixture;
  EXPECT_EQ(fixture.link().update_status().halt_code, std::nullopt);
  SkerrowLinkState state;
  state.hosts = {{"a.example", std::nullopt, std::nullopt}, {"b.example", std::nullopt, "nohost"}};
  ASSERT_TRUE(fixture.link().store_state(state).has_value());
  EXPECT_EQ(fixture.link().update_status().halt_code, SkerrowResultCode::Nohost);
  state.halted = "abuse";
  ASSERT_TRUE(fixture.link().store_state(state).has_value());
  EXPECT_EQ(fixture.link().update_status().halt_code, SkerrowResultCode::Abuse);
  state.halted.reset();
  state.hosts[1].halted.reset();
  ASSERT_TRUE(fixture.link().store_state(state).has_value());
  EXPECT_EQ(fixture.link().update_status().halt_code, std::nullopt);

  const auto row = stored_row(fixture.db(), kSkerrowLinkSection);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->revision, 3);
  EXPECT_EQ(row->updated_by, "skerrow-link");
}

TEST(SkerrowLinkState, SettingAnAccountKeepsHostsOnlyForTheSameAddress) {
  struct AccountCase {
    const char* name;
    std::string new_email;
    bool keeps;
  };
  const std::vector<AccountCase> cases = {
      {"same address in other case", "OWNER@Example.org", true},
      {"another address", "other@example.org", false},
  };
  for (const AccountCase& c : cases) {
    SkerrowLinkState state;
    state.account = skerrow::StoredAccount{"owner@example.org", "old"};
    state.hosts = {{"a.example", std::nullopt, std::nullopt}};
    state.primary = "a.example";
    state.last_success = skerrow::StoredSuccess{"192.0.2.1", 1};
    state.last_result = skerrow::StoredResult{"good", 1};
    state.halted = "badauth";
    state.device_seed = "seed";
    state.set_account(c.new_email, "new");
    EXPECT_EQ(state.account, (skerrow::StoredAccount{c.new_email, "new"})) << c.name;
    EXPECT_EQ(state.hosts.size(), c.keeps ? 1u : 0u) << c.name;
    EXPECT_EQ(state.primary.has_value(), c.keeps) << c.name;
    EXPECT_EQ(state.last_success.has_value(), c.keeps) << c.name;
    EXPECT_EQ(state.last_result.has_value(), c.keeps) << c.name;
    EXPECT_EQ(state.halted, std::nullopt) << c.name;
    EXPECT_EQ(state.device_seed, "seed") << c.name;
  }
}

TEST(SkerrowLinkState, LinkedHostsNeedAnAccountAndAPrimary) {
  SkerrowLinkState state;
  state.hosts = {{"a.example", std::nullopt, std::nullopt}, {"b.example", std::nullopt, "nohost"}};
  state.primary = "b.example";
  EXPECT_EQ(linked_hosts(state), std::nullopt);
  state.account = skerrow::StoredAccount{"a@b.example", "c2VhbGVk"};
  EXPECT_EQ(linked_hosts(state), (LinkedHosts{{"a.example", "b.example"}, "b.example"}));
  state.primary.reset();
  EXPECT_EQ(linked_hosts(state), std::nullopt);
}

TEST(SkerrowLinkState, BadCredentialsHaltOnlyTheAccountThatWasRefused) {
  for (const bool same : {true, false}) {
    SkerrowLinkFixture fixture;
    store_section(fixture.db(), kSkerrowLinkSection, "{" + std::string(kAccount) + "}");
    ASSERT_TRUE(fixture.link()
                    .halt_on_bad_credentials(same ? "a@b.example" : "A@b.example")
                    .has_value());
    const auto state = SkerrowLink::load_state(fixture.db().database());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->halted, same ? std::optional<std::string>("badauth") : std::nullopt);
  }
}

TEST(SkerrowIpv6State, LoadsDefaultsAndKeepsForeignKeys) {
  struct Ipv6Case {
    const char* name;
    std::optional<std::string> stored;
    std::string written;
    bool unreadable = false;
  };
  const std::string defaults =
      R"({"deletePending":false,"lastDelete":null,"lastSentAt":0,"lastSentIpv6":null,)"
      R"("pendingHosts":[],"registerIpv6":true})";
  const std::vector<Ipv6Case> cases = {
      {"no row", std::nullopt, defaults},
      {"empty object", "{}", defaults},
      {"foreign key kept", R"({"zeta":[1],"registerIpv6":false})",
       R"({"deletePending":false,"lastDelete":null,"lastSentAt":0,"lastSentIpv6":null,)"
       R"("pendingHosts":[],"registerIpv6":false,"zeta":[1]})"},
      {"JSON that is no object", "[1,2]", defaults, true},
      {"not JSON", "{", defaults, true},
      {"stale deletePending", R"({"deletePending":true,"pendingHosts":[]})", defaults},
      {"pending hosts", R"({"pendingHosts":["a.example"],"lastDelete":{"code":"removed","at":9,"x":0}})",
       R"({"deletePending":true,"lastDelete":{"at":9,"code":"removed"},"lastSentAt":0,)"
       R"("lastSentIpv6":null,"pendingHosts":["a.example"],"registerIpv6":true})"},
  };
  for (const Ipv6Case& c : cases) {
    SkerrowLinkFixture fixture;
    if (c.stored) {
      store_section(fixture.db(), kSkerrowIpv6Section, *c.stored);
    }
    CapturedLines lines;
    auto state = fixture.link().load_ipv6_state();
    ASSERT_TRUE(state.has_value()) << c.name;
    EXPECT_EQ(lines.lines.size(), c.unreadable ? 1u : 0u) << c.name;
    if (c.unreadable) {
      EXPECT_TRUE(lines.lines[0].starts_with("KESTRUM_SKERROW_IPV6_UNREADABLE error=")) << c.name;
    }
    ASSERT_TRUE(fixture.link().store_ipv6_state(*state).has_value()) << c.name;
    EXPECT_EQ(fixture.stored(kSkerrowIpv6Section), c.written) << c.name;
  }
}

TEST(SkerrowIpv6State, QueuesWithdrawalOnlyOfAPublishedAddress) {
  struct WithdrawalCase {
    const char* name;
    std::optional<std::string> last_sent;
    std::vector<std::string> pending;
    std::vector<std::string> hosts;
    std::vector<std::string> pending_after;
  };
  const std::vector<WithdrawalCase> cases = {
      {"nothing published", std::nullopt, {"old.example"}, {"a.example"}, {"old.example"}},
      {"published", "2001:db8::1", {"a.example"}, {"b.example", "a.example", "b.example", "A.example"},
       {"a.example", "b.example", "A.example"}},
  };
  for (const WithdrawalCase& c : cases) {
    SkerrowIpv6State state;
    state.register_ipv6 = false;
    state.last_sent_ipv6 = c.last_sent;
    state.last_sent_at = 77;
    state.pending_hosts = c.pending;
    state.queue_aaaa_withdrawal(c.hosts);
    EXPECT_EQ(state.pending_hosts, c.pending_after) << c.name;
    EXPECT_EQ(state.last_sent_ipv6, std::nullopt) << c.name;
    EXPECT_EQ(state.last_sent_at, c.last_sent ? 0 : 77) << c.name;
    EXPECT_FALSE(state.register_ipv6) << c.name;
  }
}

TEST(SkerrowIpv6State, UpdateIsDueOnChangeOrOnceADay) {
  const IpAddress v4 = *parse_ipv4_address("192.0.2.1");
  const std::optional<IpAddress> v6 = parse_ipv6_address("2001:db8::1");
  const skerrow::StoredSuccess recent{"192.0.2.1", 1'000'000};
  struct DueCase {
    const char* name;
    std::optional<skerrow::StoredSuccess> success;
    std::optional<std::string> last_sent;
    std::optional<IpAddress> to_send;
    std::int64_t now;
    bool due;
  };
  const std::vector<DueCase> cases = {
      {"never accepted", std::nullopt, std::nullopt, std::nullopt, 1'000'000, true},
      {"another IPv4 address", skerrow::StoredSuccess{"192.0.2.2", 1'000'000}, std::nullopt,
       std::nullopt, 1'000'000, true},
      {"86,399 s old", recent, std::nullopt, std::nullopt, 1'086'399, false},
      {"86,400 s old", recent, std::nullopt, std::nullopt, 1'086'400, true},
      {"IPv6 spelled another way", recent, "2001:0db8:0:0::0001", v6, 1'000'001, false},
      {"IPv6 never sent", recent, std::nullopt, v6, 1'000'001, true},
      {"IPv6 unreadable", recent, "nonsense", v6, 1'000'001, true},
      {"IPv6 changed", recent, "2001:db8::2", v6, 1'000'001, true},
      {"time far in the past", skerrow::StoredSuccess{"192.0.2.1", INT64_MIN}, std::nullopt,
       std::nullopt, 1'000'000, true},
  };
  for (const DueCase& c : cases) {
    EXPECT_EQ(ipv6_update_due(c.success, c.last_sent, v4, c.to_send, c.now), c.due) << c.name;
  }
}

} // namespace
} // namespace kestrum::testing
