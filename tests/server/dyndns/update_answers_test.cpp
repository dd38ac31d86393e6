/*
 * Checks how a provider reply becomes one result code per host, and that codes and their words
 * convert both ways. The classification is a plain function of the reply and the host count, so
 * the tests need no server or database.
 */
#include "dyndns/update_answers.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using Code = SkerrowResultCode;

TEST(UpdateAnswers, ClassifiesOneAnswerPerHost) {
  struct AnswerCase {
    const char* name;
    std::optional<ProviderReply> reply;
    std::size_t hosts;
    std::vector<Code> codes;
  };
  const auto ok = [](std::string body) { return ProviderReply{std::nullopt, 200, std::move(body)}; };
  // The result has as many codes as hosts: surplus lines are dropped and missing ones become
  // Unexpected. A lone "badauth" or "911" concerns the account and is repeated for the hosts; a
  // lone "good" is not. The status outranks the body, so 401 with "good" is still Badauth. A word
  // ends at a blank, U+3000 included, and its letter case counts.
  const std::vector<AnswerCase> cases = {
      {"two words with addresses", ok("good 192.0.2.1\nnochg 192.0.2.1\n"), 2,
       {Code::Good, Code::Nochg}},
      {"one badauth for all", ok("badauth"), 3, {Code::Badauth, Code::Badauth, Code::Badauth}},
      {"one 911 for all", ok("911\r\n"), 2, {Code::Code911, Code::Code911}},
      {"one good does not spread", ok("good"), 3, {Code::Good, Code::Unexpected, Code::Unexpected}},
      {"blank lines and blanks", ok("\r\n\r\n  nohost \t\r\n"), 1, {Code::Nohost}},
      {"empty body", ok(""), 2, {Code::Unexpected, Code::Unexpected}},
      {"capital letters", ok("GOOD\ngood"), 2, {Code::Unexpected, Code::Good}},
      {"rate_limited is no body word", ok("good\nrate_limited"), 2, {Code::Good, Code::Unexpected}},
      {"unreachable alone speaks for all", ok("unreachable"), 2,
       {Code::Unexpected, Code::Unexpected}},
      {"more lines than hosts", ok("notfqdn\nabuse\ngood"), 2, {Code::Notfqdn, Code::Abuse}},
      {"unicode blank ends a word", ok("dnserr\u3000x\ngood"), 2, {Code::Dnserr, Code::Good}},
      {"status 401", ProviderReply{std::nullopt, 401, "good"}, 2, {Code::Badauth, Code::Badauth}},
      {"status 429", ProviderReply{5, 429, ""}, 1, {Code::RateLimited}},
      {"status 503", ProviderReply{std::nullopt, 503, "good"}, 2,
       {Code::Unexpected, Code::Unexpected}},
      {"no answer", std::nullopt, 2, {Code::Unreachable, Code::Unreachable}},
      {"no hosts", ok("good"), 0, {}},
  };
  for (const AnswerCase& c : cases) {
    EXPECT_EQ(classify_update_answers(c.reply, c.hosts), c.codes) << c.name;
  }
}

TEST(UpdateAnswers, WordsAndCodesAgree) {
  // Goes through the values 0 to 10 by number. A code with a higher value is not covered until
  // this bound is raised.
  for (std::uint8_t n = 0; n <= 10; ++n) {
    const auto code = static_cast<Code>(n);
    EXPECT_EQ(skerrow_result_code(skerrow_result_word(code)), code);
  }
  EXPECT_EQ(skerrow_result_word(Code::Code911), "911");
  EXPECT_EQ(skerrow_result_code("Good"), std::nullopt);
}

} // namespace
} // namespace kestrum
