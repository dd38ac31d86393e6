#include "dyndns/skerrow_link_view.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

SkerrowLiveFigures live_figures(std::string service) {
  SkerrowLiveFigures live;
  live.service = std::move(service);
  return live;
}

TEST(SkerrowLinkView, WritesEveryKeyWithNullsAndNoSecrets) {
  const SkerrowLinkView empty = make_skerrow_link_view({}, {}, live_figures("skerrow"));
  EXPECT_EQ(empty.to_json_text(),
            R"({"service":"skerrow","account":null,"fqdn":null,"primary":null,"hosts":[],)"
            R"("maxHosts":0,"lastSuccess":null,"lastResult":null,"halted":null,"registration":null,)"
            R"("registrationOutcome":null,"ipv6":{"register":true,"lastSent":null,"lastSentAt":null,)"
            R"("current":null,"currentState":"","observed":null,"observedState":"","mismatch":false,)"
            R"("reachability":null,"withheld":null,"deletePending":false,"pendingHosts":[],)"
            R"("lastDelete":null}})");

  SkerrowLinkState state;
  state.account = skerrow::StoredAccount{"a@b.example", "c2VhbGVk"};
  state.hosts = {{"a.example", skerrow::StoredResult{"nohost", 0}, "nohost"},
                 {"b.example", std::nullopt, std::nullopt}};
  state.primary = "b.example";
  state.registration =
      skerrow::StoredRegistration{"reg-id", "dG9rZW4=", "a2V5", "a@b.example", 86400, 10};
  SkerrowIpv6State ipv6;
  ipv6.last_sent_ipv6 = "2001:db8::1";
  ipv6.last_sent_at = 60;
  ipv6.pending_hosts = {"c.example"};
  SkerrowLiveFigures live = live_figures("skerrow");
  live.fqdn = "b.example";
  live.max_hosts = 5000000000;
  const SkerrowLinkView view = make_skerrow_link_view(state, ipv6, live);
  const std::string text = view.to_json_text();
  EXPECT_NE(text.find(R"("account":{"email":"a@b.example"},"fqdn":"b.example","primary":"b.example",)"
                      R"("hosts":[{"fqdn":"a.example","primary":false,"lastResult":{"code":"nohost",)"
                      R"("at":"1970-01-01T00:00:00Z"},"halted":"nohost"},{"fqdn":"b.example",)"
                      R"("primary":true,"lastResult":null,"halted":null}],"maxHosts":5000000000,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("registration":{"email":"a@b.example","expiresAt":"1970-01-02T00:00:00Z"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("lastSent":"2001:db8::1","lastSentAt":"1970-01-01T00:01:00Z")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("deletePending":true,"pendingHosts":["c.example"])"), std::string::npos);
  for (const char* secret : {"c2VhbGVk", "reg-id", "dG9rZW4=", "a2V5"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  // The value tree writes its keys in byte order at every level.
  JsonValue tree = view.to_json_value();
  tree.if_object()->emplace("serverNameSaved", true);
  const std::string sorted = tree.to_json_text();
  EXPECT_TRUE(sorted.starts_with(R"({"account":{"email":"a@b.example"},"fqdn":"b.example","halted":null,)"
                                 R"("hosts":[{"fqdn":"a.example","halted":"nohost","lastResult":{"at":)"))
      << sorted;
  EXPECT_NE(sorted.find(R"("serverNameSaved":true,"service":"skerrow"})"), std::string::npos) << sorted;
}

TEST(SkerrowLinkView, WritesTheRouteDocuments) {
  HostList list;
  list.hosts = {{"a.example", "a", "192.0.2.1", std::nullopt, "active", "2026-01-01T00:00:00Z"}};
  list.limit = 4294967295;
  EXPECT_EQ(host_list_json_text(list),
            R"({"hosts":[{"fqdn":"a.example","hostname":"a","ipv4":"192.0.2.1","ipv6":null,)"
            R"("status":"active","updatedAt":"2026-01-01T00:00:00Z"}],"limit":4294967295})");
  EXPECT_EQ(host_list_json_text({}), R"({"hosts":[],"limit":0})");
  EXPECT_EQ(domain_list_json_text(DomainList{{"d.example"}, skerrow::HostnameRule{1, 63, "^x$", true}}),
            R"({"domains":["d.example"],"rule":{"min":1,"max":63,"pattern":"^x$","noDoubleHyphen":true}})");
  EXPECT_EQ(availability_json_text(Availability{false, std::nullopt}),
            R"({"available":false,"reason":null})");
}

} // namespace
} // namespace kestrum
