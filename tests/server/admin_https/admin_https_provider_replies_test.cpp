#include "admin_https/admin_https_provider_replies.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_https/admin_certificate_event.hpp"
#include "server/support/json_test_support.hpp"

namespace kestrum {
namespace {

using FailureKind = ProviderFailure::Kind;
using StateKind = CertificateStateOutcome::Kind;
using SummaryKind = ProviderHostSummary::Kind;

std::optional<ProviderReply>
provider_answer(std::uint16_t status, std::string body,
                std::optional<std::uint64_t> retry_after = std::nullopt) {
  return ProviderReply{retry_after, status, std::move(body)};
}

// One outcome as a short text, so the tables read as the classification table does.
std::string request_outcome(const std::optional<ProviderReply>& reply) {
  const auto read = read_certificate_request_reply(reply);
  if (!read) {
    std::string text(admin_certificate_result_name(admin_certificate_result_of(read.error())));
    if (read.error().retry_after) {
      text += " after " + std::to_string(*read.error().retry_after);
    }
    return text;
  }
  switch (*read) {
  case ProviderCertificateStatus::Pending:
    return "pending";
  case ProviderCertificateStatus::Issued:
    return "issued";
  case ProviderCertificateStatus::Failed:
    return "failed";
  }
  return "?";
}

std::string state_outcome(const std::optional<ProviderReply>& reply) {
  const auto read = read_certificate_state_reply(reply);
  if (!read) {
    return std::string(admin_certificate_result_name(admin_certificate_result_of(read.error())));
  }
  switch (read->kind) {
  case StateKind::Pending:
    return "pending";
  case StateKind::Issued:
    return "issued " + read->chain + " / " + read->private_key;
  case StateKind::Failed:
    return "failed " + read->reason.value_or("(no reason)");
  case StateKind::NotRequested:
    return "not_requested";
  }
  return "?";
}

struct ReplyCase {
  std::string name;
  std::optional<ProviderReply> reply;
  std::string request;
  std::string state;
};

TEST(AdminHttpsProviderReplies, ClassifiesAnswersByTheTable) {
  const std::string chain = "-----BEGIN CERTIFICATE-----";
  const std::vector<ReplyCase> cases{
      {"no answer", std::nullopt, "skerrow_unreachable", "skerrow_unreachable"},
      {"pending", provider_answer(200, R"({"status":"pending"})"), "pending", "pending"},
      {"accepted", provider_answer(202, R"({"status":"pending","extra":[1,{}]})"), "pending",
       "pending"},
      {"issued with both",
       provider_answer(200, R"({"status":"issued","certificate":"C","private_key":"K"})"), "issued",
       "issued C / K"},
      {"issued without key", provider_answer(200, R"({"status":"issued","certificate":"C"})"),
       "issued", "skerrow_unreachable"},
      {"issued with null key",
       provider_answer(200, R"({"status":"issued","certificate":"C","private_key":null})"),
       "issued", "skerrow_unreachable"},
      {"array form", provider_answer(200, R"(["issued","C","K",null])"), "skerrow_unreachable",
       "issued C / K"},
      {"array of the status", provider_answer(200, R"(["failed"])"), "failed",
       "failed (no reason)"},
      {"capital status", provider_answer(200, R"({"status":"Pending"})"), "skerrow_unreachable",
       "skerrow_unreachable"},
      {"unknown status", provider_answer(200, R"({"status":"revoked"})"), "skerrow_unreachable",
       "skerrow_unreachable"},
      {"trailing newline", provider_answer(200, "{\"status\":\"pending\"}\r\n"), "pending",
       "pending"},
      {"second value", provider_answer(200, R"({"status":"pending"} {})"), "skerrow_unreachable",
       "skerrow_unreachable"},
      {"duplicate key", provider_answer(200, R"({"status":"pending","status":"pending"})"),
       "skerrow_unreachable", "skerrow_unreachable"},
      {"not JSON", provider_answer(200, "<html>"), "skerrow_unreachable", "skerrow_unreachable"},
      {"too long", provider_answer(200, R"({"status":"pending"})" + std::string(16384, ' ')),
       "skerrow_unreachable", "skerrow_unreachable"},
      {"failed with reason",
       provider_answer(200, R"({"status":"failed","error":"dns\u0000 check\n"})"), "failed",
       "failed dns check"},
      {"failed, reason only control",
       provider_answer(200, R"({"status":"failed","error":"\u0085\t"})"), "failed",
       "failed (no reason)"},
      {"401", provider_answer(401, "{}"), "skerrow_bad_credentials", "skerrow_bad_credentials"},
      {"403", provider_answer(403, "{}"), "suspended", "suspended"},
      {"400", provider_answer(400, "{}"), "skerrow_rejected", "skerrow_rejected"},
      {"409", provider_answer(409, ""), "skerrow_rejected", "skerrow_rejected"},
      {"422", provider_answer(422, ""), "skerrow_rejected", "skerrow_rejected"},
      {"404 not requested", provider_answer(404, R"({"error":"not_requested"})"),
       "skerrow_rejected", "not_requested"},
      {"404 in array form", provider_answer(404, R"(["not_requested"])"), "skerrow_rejected",
       "not_requested"},
      {"404 other error", provider_answer(404, R"({"error":"unknown_host"})"), "skerrow_rejected",
       "skerrow_rejected"},
      {"404 unreadable", provider_answer(404, "not found"), "skerrow_rejected", "skerrow_rejected"},
      {"429 with a wait", provider_answer(429, "", 900), "skerrow_rate_limited after 900",
       "skerrow_rate_limited"},
      {"429 without one", provider_answer(429, ""), "skerrow_rate_limited", "skerrow_rate_limited"},
      {"503", provider_answer(503, R"({"error":"maintenance"})"), "skerrow_unavailable",
       "skerrow_unavailable"},
      {"500", provider_answer(500, R"({"status":"pending"})"), "skerrow_unreachable",
       "skerrow_unreachable"},
      {"300", provider_answer(300, R"({"status":"pending"})"), "skerrow_unreachable",
       "skerrow_unreachable"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_outcome(c.reply), c.request);
    EXPECT_EQ(state_outcome(c.reply), c.state);
  }
}

TEST(AdminHttpsProviderReplies, BodyErrorsNameTheBody) {
  using admin_https::ProviderCertificateBody;
  using admin_https::ProviderStatusBody;
  using testing::read_from_text;
  using testing::without_position;
  EXPECT_EQ(without_position(read_from_text<ProviderStatusBody>("[]")),
            "invalid length 0, expected struct Body with 1 element");
  EXPECT_EQ(without_position(read_from_text<ProviderCertificateBody>("[]")),
            "invalid length 0, expected struct Body with 4 elements");
  EXPECT_EQ(without_position(read_from_text<ProviderStatusBody>(R"({"status":1})")),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_from_text<ProviderStatusBody>(R"({"status":"a"} 1)"),
            "trailing characters at line 1 column 16");
}

TEST(AdminHttpsProviderReplies, HostListSummariesPerWantedHost) {
  const std::vector<std::string> wanted{"A.Example", "b.example", "c.example", "d.example",
                                        "e.example", "f.example", "g.example"};
  const std::string body =
      R"({"hosts":[{"certificate":{"status":"issued"}},)"
      R"({"fqdn":"a.example","certificate":{"status":"issued","fingerprint":"ABcd"}},)"
      R"({"fqdn":"A.EXAMPLE","certificate":null},)"
      R"({"fqdn":"b.example"},)"
      R"({"fqdn":"c.example","certificate":null},)"
      R"({"fqdn":"d.example","certificate":["pending"],"fqdn":"x.example"},)"
      R"({"fqdn":"e.example","certificate":{"status":"Issued"}},)"
      R"({"fqdn":"f.example","certificate":{"fingerprint":"ab"}},)"
      R"({"fqdn":7,"certificate":null}],"page":1})";
  const auto read = read_host_list_reply(provider_answer(200, body), wanted);
  ASSERT_TRUE(read);
  const std::vector<ProviderHostSummary> expected{
      {SummaryKind::Certificate, ProviderCertificateStatus::Issued, "abcd"},
      {SummaryKind::NoCertificateKey, {}, std::nullopt},
      {SummaryKind::NoCertificate, {}, std::nullopt},
      // A key repeated inside an entry keeps its last value: this entry is x.example.
      {SummaryKind::NoEntry, {}, std::nullopt},
      {SummaryKind::Unexpected, {}, std::nullopt},
      {SummaryKind::Unexpected, {}, std::nullopt},
      {SummaryKind::NoEntry, {}, std::nullopt},
  };
  EXPECT_EQ(*read, expected);

  const std::vector<std::pair<std::optional<ProviderReply>, FailureKind>> failures{
      {std::nullopt, FailureKind::Unexpected},
      {provider_answer(200, R"({"hosts":[1]})"), FailureKind::Unexpected},
      {provider_answer(200, R"({"hosts":[{}],"hosts":[]})"), FailureKind::Unexpected},
      {provider_answer(200, R"({})"), FailureKind::Unexpected},
      {provider_answer(401, ""), FailureKind::BadCredentials},
      {provider_answer(403, ""), FailureKind::Forbidden},
      {provider_answer(404, R"({"error":"not_requested"})"), FailureKind::Rejected},
      {provider_answer(429, "", 5), FailureKind::RateLimited},
      {provider_answer(503, ""), FailureKind::Unavailable},
  };
  for (const auto& [reply, kind] : failures) {
    const auto failed = read_host_list_reply(reply, wanted);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (ProviderFailure{kind, std::nullopt}));
  }
  EXPECT_TRUE(read_host_list_reply(provider_answer(200, R"([[]])"), wanted)) << "the array form";
}

TEST(AdminHttpsProviderReplies, CleanReasonKeepsTwoHundredCharacters) {
  EXPECT_EQ(clean_provider_reason(std::nullopt), std::nullopt);
  EXPECT_EQ(clean_provider_reason(""), std::nullopt);
  EXPECT_EQ(clean_provider_reason("\x01\x7f\xc2\x9f"), std::nullopt);
  // Control characters are dropped and not counted; other characters count one each,
  // whatever their length in bytes.
  std::string long_reason = "\n";
  for (int i = 0; i < 250; ++i) {
    long_reason += i % 2 == 0 ? "é" : "\t";
  }
  for (int i = 0; i < 250; ++i) {
    long_reason += "x";
  }
  std::string expected;
  for (int i = 0; i < 125; ++i) {
    expected += "é";
  }
  expected += std::string(75, 'x');
  EXPECT_EQ(clean_provider_reason(long_reason), expected);
  EXPECT_EQ(clean_provider_reason("\xc2\xa0ok\xc2\x80"), "\xc2\xa0ok");
}

} // namespace
} // namespace kestrum
