#include "dyndns/provider_documents.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_codec.hpp"

namespace kestrum {
namespace {

using skerrow::Accepted;
using skerrow::HostnameRule;
using skerrow::PortCheckReply;
using skerrow::RemoteHost;
using skerrow::State;

template <class T> std::string read_error(std::string_view text) {
  const auto read = json_from_text<T>(text);
  return read ? std::string("read") : error_text(read.error());
}

TEST(ProviderDocuments, RegistrationPollAnswersLeadToTheirSteps) {
  using Kind = RegistrationPollStep::Kind;
  struct PollCase {
    std::string body;
    RegistrationPollStep step;
  };
  const std::vector<PollCase> cases = {
      {R"(["pending"])", {}},
      {R"({"status":"verified","delivered":false})", {}},
      {R"({"status":"verified","delivered":null,"extra":{"a":1}})", {}},
      {R"({"status":"verified","delivered":true})", {Kind::Finished, "delivered"}},
      {R"({"status":"verified","sealed_password":{"alg":"a","ephemeral_public_key":"b",)"
       R"("nonce":"c","ciphertext":"d"}})",
       {Kind::Open, {}}},
      {R"({"status":"failed","reason":"challenge"})", {Kind::Finished, "challenge"}},
      {R"({"status":"failed","reason":"Challenge"})", {Kind::Finished, "failed"}},
      {R"({"status":"failed","reason":"registered"})", {Kind::Finished, "registered"}},
      {R"({"status":"failed"})", {Kind::Finished, "failed"}},
      {R"({"status":"expired","reason":"registered"})", {Kind::Finished, "registered"}},
      {R"({"status":"expired"})", {Kind::Finished, "expired"}},
      {R"({"status":"odd","reason":"registered"})", {Kind::Finished, "registered"}},
      {R"({"status":"odd"})", {}},
  };
  for (const PollCase& c : cases) {
    const auto state = json_from_text<State>(c.body);
    ASSERT_TRUE(state.has_value()) << c.body;
    EXPECT_EQ(registration_poll_step(*state), c.step) << c.body;
  }
  EXPECT_EQ(read_error<State>("[]"), "invalid length 0, expected struct State with 5 elements at line 1 column 2");
  EXPECT_NE(read_error<State>(R"({"status":"a","status":"b"})"), "read");
  EXPECT_NE(read_error<State>(R"({"reason":"x"})"), "read");
}

TEST(ProviderDocuments, ReadsTheProvidersSpellingsOnly) {
  const auto host = json_from_text<RemoteHost>(
      R"({"fqdn":"a.example","status":"active","updatedAt":"2026-01-01T00:00:00Z","x":[1]})");
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->updated_at, std::nullopt);
  EXPECT_EQ(read_error<RemoteHost>(R"({"fqdn":"a.example"})").substr(0, 24),
            "missing field `status` a");
  EXPECT_EQ(read_error<HostnameRule>(R"({"min":1,"max":63,"pattern":"p","noDoubleHyphen":true})")
                .substr(0, 34),
            "missing field `no_double_hyphen` a");

  struct HostListCase {
    const char* body;
    bool reads;
  };
  const std::vector<HostListCase> lists = {
      {R"({"hosts":[],"limit":4294967295,"plan":"free"})", true},
      {R"([[],3])", true},
      {R"({"hosts":[]})", false},
      {R"({"hosts":[],"limit":4294967296})", false},
      {R"({"hosts":null,"limit":1})", false},
  };
  for (const HostListCase& c : lists) {
    EXPECT_EQ(json_from_text<HostList>(c.body).has_value(), c.reads) << c.body;
  }

  const auto port = json_from_text<PortCheckReply>(R"({"port":7000,"result":"open"})");
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(port->ip, std::nullopt);
  EXPECT_EQ(json_from_text<PortCheckReply>(R"({"ip":null,"port":1,"result":"open"})")->ip,
            std::nullopt);
  EXPECT_NE(read_error<PortCheckReply>(R"({"port":70000,"result":"open"})"), "read");
  // "ip" has a value when absent, yet it comes first: a short array names the first
  // field it lacks after it.
  EXPECT_EQ(read_error<PortCheckReply>("[]").substr(0, 17), "invalid length 1,");
  EXPECT_EQ(read_error<PortCheckReply>(R"(["192.0.2.1",7000])").substr(0, 17), "invalid length 2,");

  const auto domains = json_from_text<skerrow::DomainReply>(
      R"({"domains":[{"domain":"d.example"},["e.example"]],"hostname_rule":[1,63,"^x$",true]})");
  ASSERT_TRUE(domains.has_value());
  EXPECT_EQ(domain_list_of(*domains),
            (DomainList{{"d.example", "e.example"}, HostnameRule{1, 63, "^x$", true}}));
}

TEST(ProviderDocuments, AcceptedRegistrationsGiveExpiryAndInterval) {
  struct AcceptedCase {
    std::string body;
    std::int64_t expires;
    std::uint64_t interval;
  };
  const std::vector<AcceptedCase> cases = {
      {R"({"registration_id":"r","poll_token":"t","expires_at":"2026-01-01T00:00:00Z","poll_interval":5})",
       1767225600, 10},
      {R"({"registration_id":"r","poll_token":"t","expires_at":"2026-01-01T00:00:00.5+00:00","poll_interval":null})",
       1767225600, 10},
      {R"({"registration_id":"r","poll_token":"t","expires_at":"2026-01-01T09:00:00+09:00","poll_interval":30})",
       1000 + 86400, 30},
      {R"(["r","t","soon"])", 1000 + 86400, 10},
  };
  for (const AcceptedCase& c : cases) {
    const auto accepted = json_from_text<Accepted>(c.body);
    ASSERT_TRUE(accepted.has_value()) << c.body;
    EXPECT_EQ(registration_expiry(*accepted, 1000), c.expires) << c.body;
    EXPECT_EQ(registration_poll_interval(*accepted), c.interval) << c.body;
  }
  EXPECT_TRUE(is_valid_registration_id(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_registration_id(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_registration_id("a.b"));
  EXPECT_FALSE(is_valid_registration_id(""));
}

TEST(ProviderDocuments, WritesRequestBodiesInByteOrder) {
  const std::array<unsigned char, 2> key{0xfb, 0xff};
  EXPECT_EQ(registration_request_body("a@b.example", "de", key).to_json_text(),
            R"({"email":"a@b.example","locale":"en","public_key":"-_8"})");
  EXPECT_EQ(registration_request_body("a@b.example", "ja", key).to_json_text(),
            R"({"email":"a@b.example","locale":"ja","public_key":"-_8"})");
  EXPECT_EQ(new_host_request_body("home", "d.example").to_json_text(),
            R"({"domain":"d.example","hostname":"home"})");
}

} // namespace
} // namespace kestrum
