#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dyndns/skerrow_link.hpp"
#include "server/dyndns/fake_skerrow_provider.hpp"
#include "server/dyndns/skerrow_link_fixture.hpp"

namespace kestrum::testing {
namespace skerrow_host_selection_test {
namespace {

using Names = std::vector<std::string>;

constexpr std::int64_t kSelectNow = 1'700'000'000;

Names host_names(const SkerrowLinkState& state) { return stored_host_names(state); }

TEST(SkerrowHostSelection, NormalisesDropsRepeatsAndKeepsResults) {
  struct Case {
    const char* old_primary;
    const char* primary;
  };
  for (const Case& c : {Case{"old.example", "ab.cd"}, Case{"x.ab.cd", "x.ab.cd"}}) {
    SkerrowLinkFixture fixture;
    fixture.store_linked(fmt::format(
        R"(,"hosts":[{{"fqdn":"x.ab.cd","result":{{"code":"nohost","at":5}},"halted":"nohost"}},)"
        R"({{"fqdn":"old.example"}}],"primary":"{}","lastResult":{{"code":"good","at":1}},)"
        R"("halted":"abuse","registrationOutcome":"failed")",
        c.old_primary));
    ASSERT_TRUE(fixture.link().select_hosts(Names{"Ab.Cd.", "ab.cd", "x.ab.cd"}, kSelectNow));
    const SkerrowLinkState state = fixture.state();
    EXPECT_EQ(host_names(state), (Names{"ab.cd", "x.ab.cd"}));
    EXPECT_EQ(state.primary, c.primary);
    EXPECT_EQ(state.hosts[1].result, (skerrow::StoredResult{"nohost", 5}));
    EXPECT_EQ(state.hosts[1].halted, std::nullopt);
    EXPECT_EQ(state.last_result, std::nullopt);
    EXPECT_EQ(state.halted, std::nullopt);
    EXPECT_EQ(state.registration_outcome, std::nullopt);
    EXPECT_TRUE(fixture.link().update_signal().take_pending());
    EXPECT_TRUE(fixture.link().change_signal().take_pending());
  }
}

TEST(SkerrowHostSelection, RefusesBadNamesAndTooManyHosts) {
  SkerrowLinkFixture fixture;
  fixture.store_linked(R"(,"hosts":[{"fqdn":"keep.example"}])");
  Names too_many;
  Names repeated;
  for (int i = 0; i < 21; ++i) {
    too_many.push_back(fmt::format("h{}.example", i));
  }
  for (int i = 0; i < 25; ++i) {
    repeated.push_back(fmt::format("H{}.Example.", i % 20));
  }
  using Kind = SkerrowError::Kind;
  EXPECT_EQ(fixture.link().select_hosts(too_many, kSelectNow).error().kind, Kind::Invalid);
  EXPECT_EQ(fixture.link().select_hosts(Names{"ok.example", "single"}, kSelectNow).error().kind,
            Kind::Invalid);
  EXPECT_EQ(host_names(fixture.state()), (Names{"keep.example"}));
  ASSERT_TRUE(fixture.link().select_hosts(repeated, kSelectNow));
  EXPECT_EQ(fixture.state().hosts.size(), 20u);

  SkerrowLinkFixture unlinked;
  EXPECT_EQ(unlinked.link().select_hosts(Names{"a.example"}, kSelectNow).error().kind,
            Kind::NotLinked);
  EXPECT_EQ(unlinked.stored(kSkerrowLinkSection), std::nullopt);
}

TEST(SkerrowHostSelection, RemovedHostsAreQueuedOnlyWhenAnAddressWasSent) {
  struct Case {
    const char* name;
    const char* ipv6;
    Names selection;
    Names pending;
    std::size_t deletions;
  };
  const Case cases[] = {
      {"empty selection, address sent", R"({"lastSentIpv6":"2001:db8::1"})", {},
       {"a.example", "b.example"}, 2},
      {"no address sent", R"({})", {"a.example"}, {}, 0},
      {"no address sent, already queued", R"({"pendingHosts":["b.example"]})", {"a.example"},
       {}, 1},
      {"selected again while registering", R"({"pendingHosts":["a.example","z.example"]})",
       {"a.example", "b.example"}, {"z.example"}, 0},
      {"selected again, registration off",
       R"({"registerIpv6":false,"pendingHosts":["a.example"]})", {"a.example", "b.example"},
       {"a.example"}, 0},
  };
  for (const Case& c : cases) {
    FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{200, R"({"removed":true})"}});
    SkerrowLinkFixture fixture(provider.origin());
    fixture.store_linked(R"(,"hosts":[{"fqdn":"a.example"},{"fqdn":"b.example"}])");
    store_section(fixture.db(), kSkerrowIpv6Section, c.ipv6);
    CapturedLines lines;
    ASSERT_TRUE(fixture.link().select_hosts(c.selection, kSelectNow)) << c.name;
    EXPECT_EQ(provider.requests().size(), c.deletions) << c.name;
    if (c.deletions == 0) {
      EXPECT_EQ(fixture.ipv6().pending_hosts, c.pending) << c.name;
    } else {
      EXPECT_TRUE(fixture.ipv6().pending_hosts.empty()) << c.name;
    }
  }
  // An empty selection leaves no primary host.
  SkerrowLinkFixture fixture;
  fixture.store_linked(R"(,"hosts":[{"fqdn":"a.example"}],"primary":"a.example")");
  ASSERT_TRUE(fixture.link().select_hosts(Names{}, kSelectNow));
  EXPECT_EQ(fixture.state().primary, std::nullopt);
  EXPECT_TRUE(fixture.state().hosts.empty());
}

TEST(SkerrowHostSelection, AFailedDeletionIsOnlyALine) {
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{200, R"({"removed":true})"}});
  SkerrowLinkFixture fixture(provider.origin());
  // The password does not open: the pass fails with Storage after the selection.
  store_section(fixture.db(), kSkerrowLinkSection,
                R"({"account":{"email":"e@x.example","password":"AAAA"},"hosts":[{"fqdn":"a.example"}]})");
  store_section(fixture.db(), kSkerrowIpv6Section, R"({"lastSentIpv6":"2001:db8::1"})");
  CapturedLines lines;
  ASSERT_TRUE(fixture.link().select_hosts(Names{}, kSelectNow));
  EXPECT_EQ(lines.lines,
            (std::vector<std::string>{"KESTRUM_SKERROW_LINK_DEGRADED stage=aaaa_delete error=Storage\n"}));
  EXPECT_EQ(fixture.ipv6().pending_hosts, (Names{"a.example"}));
}

TEST(SkerrowIpv6Withdrawal, QueuesEveryHostAndDeletesAtOnce) {
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{200, R"({"removed":true})"}});
  SkerrowLinkFixture fixture(provider.origin());
  fixture.store_linked(R"(,"hosts":[{"fqdn":"a.example"}])");
  fixture.link().change_update_status(
      [](SkerrowUpdateStatus& status) { status.aaaa_delete_not_before = kSelectNow + 999; });
  // No primary host: nothing to withdraw for.
  SkerrowLinkFixture no_primary(provider.origin());
  no_primary.store_linked();
  EXPECT_EQ(no_primary.link().withdraw_ipv6(kSelectNow).error().kind, SkerrowError::Kind::NotLinked);

  CapturedLines lines;
  EXPECT_EQ(fixture.link().withdraw_ipv6(kSelectNow), AaaaDeleteOutcome::Removed);
  EXPECT_EQ(provider.requests().size(), 1u);
  const SkerrowIpv6State ipv6 = fixture.ipv6();
  EXPECT_FALSE(ipv6.register_ipv6);
  EXPECT_TRUE(ipv6.pending_hosts.empty());
  EXPECT_EQ(fixture.link().update_status().aaaa_delete_not_before, std::nullopt);
}

TEST(SkerrowIpv6Switch, QueuesOnOffAndUnqueuesOnOn) {
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{500}});
  SkerrowLinkFixture fixture(provider.origin());
  fixture.store_linked(R"(,"hosts":[{"fqdn":"a"},{"fqdn":"b"}])");
  store_section(fixture.db(), kSkerrowIpv6Section,
                R"({"lastSentIpv6":"2001:db8::1","lastSentAt":9,"pendingHosts":["b","c"]})");
  CapturedLines lines;
  EXPECT_EQ(fixture.link().set_ipv6_registration(false, kSelectNow).value(),
            std::optional(AaaaDeleteOutcome::Unexpected));
  SkerrowIpv6State ipv6 = fixture.ipv6();
  EXPECT_EQ(ipv6.pending_hosts, (Names{"b", "c", "a"}));
  EXPECT_EQ(ipv6.last_sent_ipv6, std::nullopt);
  EXPECT_EQ(ipv6.last_sent_at, 0);
  EXPECT_FALSE(ipv6.register_ipv6);

  EXPECT_EQ(fixture.link().set_ipv6_registration(true, kSelectNow).value(), std::nullopt);
  EXPECT_EQ(fixture.ipv6().pending_hosts, (Names{"c"}));
  EXPECT_TRUE(fixture.link().update_signal().take_pending());

  // Off with nothing published only flips the switch; without an account nothing is
  // deleted.
  SkerrowLinkFixture quiet(provider.origin());
  store_section(quiet.db(), kSkerrowLinkSection, R"({"hosts":[{"fqdn":"a"}]})");
  store_section(quiet.db(), kSkerrowIpv6Section, R"({"lastSentIpv6":"2001:db8::1","pendingHosts":["x"]})");
  EXPECT_EQ(quiet.link().set_ipv6_registration(false, kSelectNow).value(), std::nullopt);
  EXPECT_EQ(quiet.ipv6().pending_hosts, (Names{"x", "a"}));
  store_section(quiet.db(), kSkerrowIpv6Section, R"({"lastSentAt":7,"pendingHosts":["x"]})");
  EXPECT_EQ(quiet.link().set_ipv6_registration(false, kSelectNow).value(), std::nullopt);
  EXPECT_EQ(quiet.ipv6().pending_hosts, (Names{"x"}));
  EXPECT_EQ(quiet.ipv6().last_sent_at, 7);
  EXPECT_EQ(provider.requests().size(), 3u); // the first pass's three hosts only
}

} // namespace
} // namespace skerrow_host_selection_test
} // namespace kestrum::testing
