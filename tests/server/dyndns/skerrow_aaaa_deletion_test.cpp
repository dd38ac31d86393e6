#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dyndns/skerrow_link.hpp"
#include "encoding/base64.hpp"
#include "server/dyndns/fake_skerrow_provider.hpp"
#include "server/dyndns/skerrow_link_fixture.hpp"

namespace kestrum::testing {
namespace skerrow_aaaa_deletion_test {
namespace {

using Outcome = AaaaDeleteOutcome;

constexpr std::int64_t kDeleteNow = 1'700'000'000;

void queue(SkerrowLinkFixture& fixture, std::string_view hosts_json) {
  store_section(fixture.db(), kSkerrowIpv6Section,
                fmt::format(R"({{"lastSentIpv6":"2001:db8::1","pendingHosts":{}}})", hosts_json));
}

std::vector<std::string> lines_of(const CapturedLines& lines) { return lines.lines; }

TEST(SkerrowAaaaDeletion, EmptyQueueSendsAndWritesNothing) {
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{200, R"({"removed":true})"}});
  SkerrowLinkFixture fixture(provider.origin());
  fixture.store_linked();
  CapturedLines lines;
  EXPECT_EQ(fixture.link().delete_skerrow_aaaa_records(kDeleteNow), Outcome::NotPresent);
  EXPECT_TRUE(provider.requests().empty());
  EXPECT_TRUE(lines.lines.empty());
  EXPECT_EQ(fixture.stored(kSkerrowIpv6Section), std::nullopt);

  SkerrowLinkFixture unlinked(provider.origin());
  EXPECT_EQ(unlinked.link().delete_skerrow_aaaa_records(kDeleteNow).error().kind,
            SkerrowError::Kind::NotLinked);
}

TEST(SkerrowAaaaDeletion, EachHostIsAskedAndTheSuccessfulOnesLeaveTheQueue) {
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{200, R"({"removed":true})"}, {404}, {200, R"({"removed":false})"}});
  SkerrowLinkFixture fixture(provider.origin());
  fixture.store_linked();
  queue(fixture, R"(["a.example","b x.example","c.example"])");
  CapturedLines lines;
  EXPECT_EQ(fixture.link().delete_skerrow_aaaa_records(kDeleteNow), Outcome::NotAvailable);
  EXPECT_EQ(lines_of(lines), (std::vector<std::string>{
                                 "KESTRUM_SKERROW_AAAA_DELETE host=a.example result=removed\n",
                                 "KESTRUM_SKERROW_AAAA_DELETE host=b x.example result=not_available\n",
                                 "KESTRUM_SKERROW_AAAA_DELETE host=c.example result=not_present\n"}));
  const auto sent = provider.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(sent[0].target, "/api/v1/hosts/a.example/ipv6");
  EXPECT_EQ(sent[1].target, "/api/v1/hosts/b%20x.example/ipv6");
  EXPECT_EQ(sent[0].header("Authorization"), "Basic " + encoding::encode_base64("me@example.org:pw"));
  const SkerrowIpv6State ipv6 = fixture.ipv6();
  EXPECT_EQ(ipv6.pending_hosts, (std::vector<std::string>{"b x.example"}));
  EXPECT_EQ(ipv6.last_delete, (skerrow::StoredIpv6Result{"not_available", kDeleteNow}));
  EXPECT_EQ(ipv6.last_sent_ipv6, "2001:db8::1"); // the rest of the document stays
}

TEST(SkerrowAaaaDeletion, RemovalAnswersReadStrictly) {
  struct Case {
    const char* body;
    Outcome outcome;
  };
  const Case cases[] = {
      {R"({"removed":true,"extra":1})", Outcome::Removed},
      {"[true]", Outcome::Removed},
      {"", Outcome::NotAvailable},
      {"[]", Outcome::NotAvailable},
      {R"({"removed":"yes"})", Outcome::NotAvailable},
      {R"({"removed":true} more)", Outcome::NotAvailable},
      {R"({"removed":true,"removed":true})", Outcome::NotAvailable},
  };
  for (const Case& c : cases) {
    FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{200, c.body}});
    SkerrowLinkFixture fixture(provider.origin());
    fixture.store_linked();
    queue(fixture, R"(["a.example"])");
    CapturedLines lines;
    EXPECT_EQ(fixture.link().delete_skerrow_aaaa_records(kDeleteNow), c.outcome) << c.body;
  }
  struct StatusCase {
    int status;
    Outcome outcome;
  };
  for (const StatusCase& c : {StatusCase{403, Outcome::HostUnavailable},
                              StatusCase{405, Outcome::NotAvailable},
                              StatusCase{500, Outcome::Unexpected}}) {
    FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{c.status}});
    SkerrowLinkFixture fixture(provider.origin());
    fixture.store_linked();
    queue(fixture, R"(["a.example","b.example"])");
    CapturedLines lines;
    EXPECT_EQ(fixture.link().delete_skerrow_aaaa_records(kDeleteNow), c.outcome) << c.status;
    EXPECT_EQ(provider.requests().size(), 2u) << c.status; // these do not stop the pass
  }
}

TEST(SkerrowAaaaDeletion, RefusalsStopThePassAndHaveConsequences) {
  struct Case {
    const char* name;
    std::vector<ScriptedAnswer> answers;
    std::set<int> unanswered;
    Outcome outcome;
    std::size_t asked;
    std::optional<std::int64_t> not_before;
    std::optional<std::string> halted;
  };
  const Case cases[] = {
      {"401", {{401}}, {}, Outcome::BadCredentials, 1, std::nullopt, "badauth"},
      {"429 with a wait", {{429, "", {{"Retry-After", "120"}}}}, {}, Outcome::RateLimited, 1,
       kDeleteNow + 120, std::nullopt},
      {"429 without", {{429}}, {}, Outcome::RateLimited, 1, kDeleteNow + 1800, std::nullopt},
      {"unreachable, then 429", {{429}}, {0}, Outcome::Unreachable, 1, std::nullopt, std::nullopt},
      {"unreachable, then 401", {{401}}, {0}, Outcome::Unreachable, 1, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeSkerrowProvider provider(c.answers);
    SkerrowLinkFixture fixture(provider.origin(), {}, std::make_shared<GapTransport>(c.unanswered));
    fixture.store_linked(R"(,"hosts":[{"fqdn":"a.example"}])");
    queue(fixture, R"(["a.example","b.example","c.example"])");
    CapturedLines lines;
    EXPECT_EQ(fixture.link().delete_skerrow_aaaa_records(kDeleteNow), c.outcome) << c.name;
    EXPECT_EQ(provider.requests().size(), c.asked) << c.name;
    EXPECT_EQ(fixture.link().update_status().aaaa_delete_not_before, c.not_before) << c.name;
    EXPECT_EQ(fixture.state().halted, c.halted) << c.name;
    EXPECT_EQ(fixture.ipv6().pending_hosts.size(), 3u) << c.name;
  }
}

TEST(SkerrowAaaaDeletion, ARefusalHaltsOnlyTheAccountThatWasUsed) {
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{401}});
  testing::AccountDatabase* db = nullptr;
  // The administrator links another account while the request is out.
  auto relink = [&db](int) {
    store_section(*db, kSkerrowLinkSection, R"({"account":{"email":"other@example.org","password":"x"}})");
  };
  SkerrowLinkFixture fixture(provider.origin(), {}, std::make_shared<GapTransport>(std::set<int>{}, relink));
  db = &fixture.db();
  fixture.store_linked();
  queue(fixture, R"(["a.example"])");
  CapturedLines lines;
  EXPECT_EQ(fixture.link().delete_skerrow_aaaa_records(kDeleteNow), Outcome::BadCredentials);
  EXPECT_EQ(fixture.state().halted, std::nullopt);
}

TEST(SkerrowAaaaDeletion, OfflineEveryHostIsUnreachable) {
  SkerrowLinkFixture fixture;
  fixture.store_linked();
  queue(fixture, R"(["a.example","b.example"])");
  CapturedLines lines;
  EXPECT_EQ(fixture.link().delete_skerrow_aaaa_records(kDeleteNow), Outcome::Unreachable);
  EXPECT_EQ(lines.lines.size(), 2u);
  EXPECT_EQ(fixture.ipv6().pending_hosts.size(), 2u);
  EXPECT_EQ(fixture.ipv6().last_delete, (skerrow::StoredIpv6Result{"unreachable", kDeleteNow}));
}

} // namespace
} // namespace skerrow_aaaa_deletion_test
} // namespace kestrum::testing
