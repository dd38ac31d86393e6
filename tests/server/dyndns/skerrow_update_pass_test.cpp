/*
 * Runs update passes against a fake provider that answers from a script, and checks what was
 * requested, returned, stored and logged. A test scripts the answers first, because the fixture is
 * built with the provider's origin, then stores the link document and sets the update status, and
 * then runs the pass with a fixed time. A full pass looks up the external address first and sends
 * the update second, so scripts are written in that order. The IPv6 tests mostly call the IPv6
 * step directly through Ipv6Bench, which adds a second fake for the reachability check. Time
 * limits are tested one second before they end and at the exact second.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dyndns/skerrow_link.hpp"
#include "server/dyndns/fake_skerrow_provider.hpp"
#include "server/dyndns/skerrow_link_fixture.hpp"

namespace kestrum::testing {
namespace skerrow_update_pass_test {
namespace {

using C = SkerrowResultCode;
using Names = std::vector<std::string>;

// Handed to the passes as the current time, so the ages and back-off ends in the tables are exact
// sums that do not depend on the real clock.
constexpr std::int64_t kPassNow = 1'700'000'000;
constexpr std::string_view kPublicAddress = "93.184.216.34";
// Starts with a comma because it is appended to the members `store_linked` already writes into the
// link document.
constexpr std::string_view kTwoHostsLinked = R"(,"hosts":[{"fqdn":"a.example"},{"fqdn":"b.example"}])";

// A host with a global IPv6 address on which the OpenNap listener serves port 8888,
// unless a test says otherwise.
struct FixedHostAddresses final : SkerrowHostAddresses {
  std::optional<SkerrowListenerAddresses> listener =
      SkerrowListenerAddresses{{*parse_ip_address("::")}, 8888};
  SkerrowIpv6Selection selection{SkerrowIpv6Selection::Kind::Address,
                                 *parse_ipv6_address("2001:4860::5")};
  SkerrowIpv6Observation observation{};

  std::optional<SkerrowListenerAddresses> listener_addresses() override { return listener; }
  // The addresses passed in are ignored: a test picks the outcome by setting `selection`, whatever
  // `listener` holds.
  SkerrowIpv6Selection select_ipv6(std::span<const IpAddress>) override { return selection; }
  SkerrowIpv6Observation observed_ipv6() override { return observation; }
};

// Keeps the order in which requests arrived, so a comparison also proves that the address lookup
// came before the update.
std::vector<std::string> targets(const FakeSkerrowProvider& provider) {
  std::vector<std::string> out;
  for (const auto& request : provider.requests()) {
    out.push_back(request.target);
  }
  return out;
}

// Both passes are forced, which overrides halts and back-off elsewhere, and still stop before the
// first request. The scripted address is there to show that a lookup would have been possible.
TEST(SkerrowUpdatePass, DoesNothingWithoutAccountOrWhileUnlinking) {
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{200, std::string(kPublicAddress)}});
  SkerrowLinkFixture unlinked(provider.origin());
  CapturedLines lines;
  EXPECT_EQ(unlinked.link().run_update(kPassNow, true).value(), std::nullopt);
  SkerrowLinkFixture unlinking(provider.origin());
  unlinking.store_linked(kTwoHostsLinked);
  // Unlinking is a flag in the update status, so the stored account and hosts are still complete
  // here and the flag alone stops the pass.
  unlinking.link().change_update_status([](SkerrowUpdateStatus& status) { status.unlinking = true; });
  EXPECT_EQ(unlinking.link().run_update(kPassNow, true).value(), std::nullopt);
  EXPECT_TRUE(provider.requests().empty());
  EXPECT_TRUE(lines.lines.empty());
}

TEST(SkerrowUpdatePass, SendsOneUpdateForEveryHostAndRecordsIt) {
  // The blanks around the address must be trimmed before it is parsed. The update reply has one
  // line per host, in the order the hosts were named in the request.
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{200, " 93.184.216.34\n"}, {200, "good 93.184.216.34\nnochg\n"}});
  SkerrowLinkFixture fixture(provider.origin());
  fixture.store_linked(kTwoHostsLinked);
  CapturedLines lines;
  EXPECT_EQ(fixture.link().run_update(kPassNow, false).value(), std::optional(C::Good));
  EXPECT_EQ(targets(provider),
            (Names{"/api/ip", "/nic/update?hostname=a.example,b.example&myip=93.184.216.34"}));
  EXPECT_EQ(lines.lines,
            (std::vector<std::string>{
                "KESTRUM_EXTERNAL_ADDRESS_DETECTED address=93.184.216.34 source=skerrow-link\n",
                "KESTRUM_SKERROW_UPDATE host=a.example address=93.184.216.34 address6=none result=good\n",
                "KESTRUM_SKERROW_UPDATE host=b.example address=93.184.216.34 address6=none result=nochg\n"}));
  const SkerrowLinkState state = fixture.state();
  // The second host answered "nochg", which counts as success too, so the address and time are
  // recorded for the link as a whole.
  EXPECT_EQ(state.last_success, (skerrow::StoredSuccess{"93.184.216.34", kPassNow}));
  EXPECT_EQ(state.hosts[1].result, (skerrow::StoredResult{"nochg", kPassNow}));
  const DetectedExternalAddress& detected = fixture.link().detected_external_address();
  // The IPv4 address as a number with the first octet highest: 93, 184, 216, 34 are 5D, B8, D8,
  // 22.
  EXPECT_EQ(detected.reported_address->load(), 0x5DB8D822u);
  EXPECT_EQ(detected.source_choice.load(), kExternalAddressFromProvider);
  EXPECT_EQ(fixture.link().update_status().backoff_until, std::nullopt);
}

// The summary is the answer that most needs attention, so "good" with "dnserr" gives Dnserr. A
// back-off follows the answers that may pass with time; "nohost" sets none.
TEST(SkerrowUpdatePass, TheAnswersSetTheBackOffAndTheSummary) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    C summary;
    std::optional<std::int64_t> backoff_until;
  };
  // A usable Retry-After is taken as seconds, so 600 ends the back-off at 1,700,000,600. A
  // negative or absent one falls back to 1800 seconds, the same wait as after "dnserr" or an
  // unexpected status.
  const Case cases[] = {
      {"rate limited, 600", {429, "", {{"Retry-After", "600"}}}, C::RateLimited, kPassNow + 600},
      {"rate limited, negative", {429, "", {{"Retry-After", "-5"}}}, C::RateLimited, kPassNow + 1800},
      {"rate limited, none", {429}, C::RateLimited, kPassNow + 1800},
      {"good, dnserr", {200, "good\ndnserr\n"}, C::Dnserr, kPassNow + 1800},
      {"nochg, nochg", {200, "nochg\nnochg\n"}, C::Nochg, std::nullopt},
      {"good, nohost", {200, "good\nnohost\n"}, C::Nohost, std::nullopt},
      {"unexpected status", {500}, C::Unexpected, kPassNow + 1800},
  };
  for (const Case& c : cases) {
    // The first answer serves the address lookup, so the row's own answer reaches the update
    // request.
    FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{200, std::string(kPublicAddress)}, c.answer});
    SkerrowLinkFixture fixture(provider.origin());
    fixture.store_linked(kTwoHostsLinked);
    CapturedLines lines;
    EXPECT_EQ(fixture.link().run_update(kPassNow, false).value(), std::optional(c.summary)) << c.name;
    EXPECT_EQ(fixture.link().update_status().backoff_until, c.backoff_until) << c.name;
  }
}

// Each row runs twice, periodic and forced, with a new provider and fixture, since a pass changes
// the stored state the next one would read.
TEST(SkerrowUpdatePass, HaltsBackOffAndTheDueTestSkipOnlyThePeriodicPass) {
  struct Case {
    const char* name;
    std::string extra; // more members of the link document
    std::optional<std::int64_t> backoff_until;
    // Shows where the periodic pass stopped: 0 means before the address lookup, 1 means after the
    // lookup because no update was due, 2 means the update was sent.
    std::size_t periodic_requests;
  };
  // The doubled braces are literal ones for fmt. At 86,399 seconds old, the success with the same
  // address still makes an update unnecessary; at 86,400, a full day, the update is due again.
  const std::string recent = fmt::format(R"(,"lastSuccess":{{"ip":"93.184.216.34","at":{}}})", kPassNow - 86'399);
  const std::string day_old = fmt::format(R"(,"lastSuccess":{{"ip":"93.184.216.34","at":{}}})", kPassNow - 86'400);
  // The back-off ends at its own second: with `backoff_until` one second ahead the pass is
  // skipped, with it equal to the current time the pass runs.
  const Case cases[] = {
      {"halted", R"(,"halted":"badauth")", std::nullopt, 0},
      {"backing off", "", kPassNow + 1, 0},
      {"back-off over", "", kPassNow, 2},
      {"recent success", recent, std::nullopt, 1},
      {"day-old success", day_old, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    for (const bool force : {false, true}) {
      FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{200, std::string(kPublicAddress)}, {200, "nochg\nnochg\n"}});
      SkerrowLinkFixture fixture(provider.origin());
      fixture.store_linked(std::string(kTwoHostsLinked) + c.extra);
      fixture.link().change_update_status(
          [&c](SkerrowUpdateStatus& status) { status.backoff_until = c.backoff_until; });
      CapturedLines lines;
      const auto pass = fixture.link().run_update(kPassNow, force);
      ASSERT_TRUE(pass.has_value()) << c.name;
      EXPECT_EQ(provider.requests().size(), force ? 2u : c.periodic_requests) << c.name;
      // A pass returns a code when it sent an update. After a lookup alone it succeeds with no
      // code, which is why `pass` itself is asserted first.
      EXPECT_EQ(pass->has_value(), force || c.periodic_requests == 2) << c.name;
    }
  }
  // A halted host is left out of periodic passes, not of forced ones.
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{200, std::string(kPublicAddress)}, {200, "good\n"}});
  SkerrowLinkFixture fixture(provider.origin());
  fixture.store_linked(R"(,"hosts":[{"fqdn":"a.example","halted":"nohost"},{"fqdn":"b.example"}])");
  CapturedLines lines;
  ASSERT_TRUE(fixture.link().run_update(kPassNow, false));
  EXPECT_EQ(targets(provider).back(), "/nic/update?hostname=b.example&myip=93.184.216.34");
}

TEST(SkerrowUpdatePass, AForcedPassWithoutAddressRecordsUnreachable) {
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{200, "10.0.0.1"}});
  SkerrowLinkFixture fixture(provider.origin());
  fixture.store_linked(kTwoHostsLinked);
  CapturedLines lines;
  EXPECT_EQ(fixture.link().run_update(kPassNow, false).value(), std::nullopt);
  EXPECT_EQ(fixture.state().last_result, std::nullopt);
  EXPECT_EQ(fixture.link().update_now(kPassNow), C::Unreachable);
  const SkerrowLinkState state = fixture.state();
  EXPECT_EQ(state.hosts[0].result, (skerrow::StoredResult{"unreachable", kPassNow}));
  EXPECT_EQ(state.last_result, (skerrow::StoredResult{"unreachable", kPassNow}));
  EXPECT_EQ(provider.requests().size(), 2u); // two lookups, no update
  EXPECT_EQ(fixture.link().detected_external_address().reported_address->load(), 0u);

  // An account without hosts is an error for `update_now`, since there is no name to update.
  SkerrowLinkFixture no_primary(provider.origin());
  no_primary.store_linked();
  EXPECT_EQ(no_primary.link().update_now(kPassNow).error().kind, SkerrowError::Kind::NotLinked);
}

// The IPv6 step, with the provider's IPv6 check on [::1] beside the API.
struct Ipv6Bench {
  explicit Ipv6Bench(std::vector<ScriptedAnswer> ipv6_answers,
                     std::vector<ScriptedAnswer> api_answers = {{200, R"({"removed":true})"}})
      : api(std::move(api_answers)), ipv6_check(std::move(ipv6_answers), true),
        addresses(std::make_shared<FixedHostAddresses>()),
        fixture(api.origin(), SkerrowLinkServices{nullptr, nullptr, addresses}, nullptr,
                ipv6_check.origin()) {
    fixture.store_linked(R"(,"hosts":[{"fqdn":"a.example"},{"fqdn":"b.example"},{"fqdn":"c.example"}])");
  }

  // Runs the IPv6 step without the address lookup and update around it, so requests at `api` are
  // AAAA deletions alone. The value is the address to send with the update, or nothing when a
  // label explains why not.
  std::expected<std::optional<IpAddress>, SkerrowError> step(std::int64_t now = kPassNow,
                                                              bool force = false) {
    return fixture.link().maintain_ipv6(now, force, stored_host_names(fixture.state()));
  }
  std::optional<std::string_view> label() { return fixture.link().update_status().ipv6_label; }
  // Records the measurement for the address selected at the time of the call, so set
  // `addresses->selection` before calling this.
  void cache(PortReachability reachability, std::int64_t at) {
    fixture.link().change_update_status([&](SkerrowUpdateStatus& status) {
      status.reachability = SkerrowReachabilityCache{reachability, addresses->selection.address, at};
    });
  }

  // The declaration order matters: members are initialised in it, and `fixture` takes the origins
  // of both fakes and the shared `addresses`. It is also destroyed first, while the fakes still
  // exist.
  FakeSkerrowProvider api;
  FakeSkerrowProvider ipv6_check;
  std::shared_ptr<FixedHostAddresses> addresses;
  SkerrowLinkFixture fixture;
};

// The port equals the one FixedHostAddresses listens on.
constexpr std::string_view kOpenAnswer = R"({"port":8888,"result":"open"})";

// The rows differ from the reachable one in what their name says. A missing label and an address
// to send go together, which the loop checks with `!c.label`.
TEST(SkerrowIpv6Step, EachReasonHasItsLabel) {
  using Kind = SkerrowIpv6Selection::Kind;
  struct Case {
    const char* name;
    const char* ipv6_document;
    Kind selection;
    SkerrowIpv6Observation::Kind observed;
    std::optional<std::uint16_t> port;
    std::string check;
    std::optional<std::string_view> label;
  };
  using O = SkerrowIpv6Observation::Kind;
  const std::string open(kOpenAnswer);
  // Where two reasons hold, the table fixes the winner: with registration off and a host pending,
  // "disabled" is shown. The pending rows date the last deletion attempt one second before the
  // pass, so no retry is due and the host stays pending. "unchecked" covers both an unreadable
  // check answer and a listener without an IPv6 port.
  const Case cases[] = {
      {"reachable", "{}", Kind::Address, O::NotYet, 8888, open, std::nullopt},
      {"closed", "{}", Kind::Address, O::Observed, 8888, R"({"port":8888,"result":"closed"})", "unreachable"},
      {"no check answer", "{}", Kind::Address, O::NotYet, 8888, "x", "unchecked"},
      {"no IPv6 port", "{}", Kind::Address, O::NotYet, std::nullopt, open, "unchecked"},
      {"no route", "{}", Kind::Address, O::NoRoute, 8888, open, "no_route"},
      {"no address", "{}", Kind::NoAddress, O::NotYet, 8888, open, "no_address"},
      {"not listening", "{}", Kind::NotListening, O::NotYet, 8888, open, "not_listening"},
      {"unsupported", "{}", Kind::Unsupported, O::NotYet, 8888, open, "unsupported"},
      {"registration off", R"({"registerIpv6":false})", Kind::Address, O::NotYet, 8888, open, "disabled"},
      {"host pending", R"({"pendingHosts":["b.example"],"lastDelete":{"code":"x","at":1699999999}})",
       Kind::Address, O::NotYet, 8888, open, "delete_pending"},
      {"host pending, off",
       R"({"registerIpv6":false,"pendingHosts":["b.example"],"lastDelete":{"code":"x","at":1699999999}})",
       Kind::Address, O::NotYet, 8888, open, "disabled"},
  };
  for (const Case& c : cases) {
    Ipv6Bench bench(std::vector<ScriptedAnswer>{{200, c.check}});
    store_section(bench.fixture.db(), kSkerrowIpv6Section, c.ipv6_document);
    bench.addresses->selection.kind = c.selection;
    bench.addresses->observation.kind = c.observed;
    bench.addresses->listener->ipv6_port = c.port;
    CapturedLines lines;
    const auto sent = bench.step();
    ASSERT_TRUE(sent.has_value()) << c.name;
    EXPECT_EQ(sent->has_value(), !c.label) << c.name;
    EXPECT_EQ(bench.label(), c.label) << c.name;
  }
  // Without listener knowledge nothing is decided.
  Ipv6Bench bench(std::vector<ScriptedAnswer>{{200, std::string(kOpenAnswer)}});
  // An unknown listener differs from one that is not listening: no label is set, no address is
  // sent and the check is not asked.
  bench.addresses->listener.reset();
  EXPECT_EQ(bench.step().value(), std::nullopt);
  EXPECT_EQ(bench.label(), std::nullopt);
  EXPECT_TRUE(bench.ipv6_check.requests().empty());
}

TEST(SkerrowIpv6Step, TheReachabilityCacheAgesAndTheLimiterRations) {
  struct Case {
    PortReachability cached;
    std::int64_t age;
    std::size_t checks;
  };
  // A reachable result is reused for less than 86,400 seconds, a failed one for less than 1,800.
  // At exactly the limit it is measured again, so a repaired port is noticed within half an hour
  // while a working one costs one check a day.
  const Case cases[] = {
      {PortReachability::Reachable, 86'399, 0},
      {PortReachability::Reachable, 86'400, 1},
      {PortReachability::Closed, 1'799, 0},
      {PortReachability::Timeout, 1'800, 1},
  };
  for (const Case& c : cases) {
    Ipv6Bench bench(std::vector<ScriptedAnswer>{{200, std::string(kOpenAnswer)}});
    bench.cache(c.cached, kPassNow - c.age);
    ASSERT_TRUE(bench.step()) << c.age;
    EXPECT_EQ(bench.ipv6_check.requests().size(), c.checks) << c.age;
  }
  // A forced pass measures again; a full limiter keeps the old value in use.
  Ipv6Bench bench(std::vector<ScriptedAnswer>{{200, std::string(kOpenAnswer)}});
  // Five seconds old, so a periodic step would reuse it. The forced step asks again, gets "open"
  // and clears the label.
  bench.cache(PortReachability::Closed, kPassNow - 5);
  ASSERT_TRUE(bench.step(kPassNow, true));
  EXPECT_EQ(bench.ipv6_check.requests().size(), 1u);
  EXPECT_EQ(bench.label(), std::nullopt);
  // 4,000 seconds is past the 1,800 allowed for a failed result, so the next step wants a new
  // check and the limiter decides.
  bench.cache(PortReachability::Closed, kPassNow - 4000);
  // Takes nine permits. With the one used by the forced check above, the ten are gone.
  for (int i = 1; i < 10; ++i) {
    ASSERT_TRUE(bench.fixture.link().port_check_limiter().try_acquire());
  }
  ASSERT_TRUE(bench.step());
  EXPECT_EQ(bench.ipv6_check.requests().size(), 1u); // the eleventh check was refused
  EXPECT_EQ(bench.label(), "unreachable");
}

TEST(SkerrowIpv6Step, WithdrawsAndRetriesDeletions) {
  {
    // Registration off with an address published: every host queued, deleted at once.
    Ipv6Bench bench(std::vector<ScriptedAnswer>{{200, std::string(kOpenAnswer)}});
    store_section(bench.fixture.db(), kSkerrowIpv6Section,
                  R"({"registerIpv6":false,"lastSentIpv6":"2001:4860::5","lastSentAt":5})");
    CapturedLines lines;
    ASSERT_TRUE(bench.step());
    // One deletion request per linked host. Once they succeed, the remembered address and its time
    // are cleared and nothing stays pending.
    EXPECT_EQ(bench.api.requests().size(), 3u);
    const SkerrowIpv6State ipv6 = bench.fixture.ipv6();
    EXPECT_EQ(ipv6.last_sent_ipv6, std::nullopt);
    EXPECT_EQ(ipv6.last_sent_at, 0);
    EXPECT_TRUE(ipv6.pending_hosts.empty());
  }
  struct Case {
    std::int64_t attempt_age;
    std::optional<std::int64_t> not_before;
    std::size_t deletions;
  };
  // Two conditions must both hold before a retry: a day since the last attempt, and
  // `aaaa_delete_not_before` reached. 86,399 seconds is too early, 86,400 is due, and a not-before
  // one second ahead still blocks it.
  for (const Case& c : {Case{86'399, std::nullopt, 0}, Case{86'400, std::nullopt, 1},
                        Case{86'400, kPassNow + 1, 0}, Case{86'400, kPassNow, 1}}) {
    Ipv6Bench bench(std::vector<ScriptedAnswer>{{200, std::string(kOpenAnswer)}});
    // gone.example is not among the linked hosts. Its deletion is retried all the same, so a
    // pending name outlives the host entry.
    store_section(bench.fixture.db(), kSkerrowIpv6Section,
                  fmt::format(R"({{"pendingHosts":["gone.example"],"lastDelete":{{"code":"unreachable","at":{}}}}})",
                              kPassNow - c.attempt_age));
    bench.fixture.link().change_update_status(
        [&c](SkerrowUpdateStatus& status) { status.aaaa_delete_not_before = c.not_before; });
    CapturedLines lines;
    ASSERT_TRUE(bench.step());
    EXPECT_EQ(bench.api.requests().size(), c.deletions) << c.attempt_age;
  }
}

TEST(SkerrowIpv6Step, DeletePendingAloneMeansEveryHost) {
  Ipv6Bench bench(std::vector<ScriptedAnswer>{});
  // The document has the flag but no names. Reading it fills in the linked hosts, without a step
  // being run, so the script can be empty.
  store_section(bench.fixture.db(), kSkerrowIpv6Section, R"({"deletePending":true})");
  EXPECT_EQ(bench.fixture.ipv6().pending_hosts, (Names{"a.example", "b.example", "c.example"}));
}

TEST(SkerrowUpdatePass, AnAcceptedIpv6AddressIsRemembered) {
  // The first list answers the reachability check, the second the API: the address lookup, then
  // one line for each of the three hosts.
  Ipv6Bench bench(std::vector<ScriptedAnswer>{{200, std::string(kOpenAnswer)}},
                  {{200, std::string(kPublicAddress)}, {200, "good\ngood\ngood\n"}});
  CapturedLines lines;
  EXPECT_EQ(bench.fixture.link().run_update(kPassNow, false).value(), std::optional(C::Good));
  // Both addresses go out in one `myip` parameter, IPv4 first. The IPv6 address is remembered once
  // accepted, so that a later withdrawal knows there is something to delete.
  EXPECT_EQ(bench.api.requests().back().target,
            "/nic/update?hostname=a.example,b.example,c.example&myip=93.184.216.34,2001:4860::5");
  const SkerrowIpv6State ipv6 = bench.fixture.ipv6();
  EXPECT_EQ(ipv6.last_sent_ipv6, "2001:4860::5");
  EXPECT_EQ(ipv6.last_sent_at, kPassNow);
}

} // namespace
} // namespace skerrow_update_pass_test
} // namespace kestrum::testing
