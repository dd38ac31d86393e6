#include "dyndns/provider_error.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(ProviderError, ReadsTheCodeOfAnErrorBody) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"object beside other members", R"({"detail":{"x":[1,null]},"error":"name_taken","n":2})",
       "name_taken"},
      {"array", " \t\r\n[\"quota_exceeded\"]\n", "quota_exceeded"},
      {"40 bytes", "[\"" + std::string(40, 'a') + "\"]", std::string(40, 'a')},
      {"41 bytes", "[\"" + std::string(41, 'a') + "\"]", std::nullopt},
      {"empty code", R"({"error":""})", std::nullopt},
      {"upper case", R"({"error":"Name_taken"})", std::nullopt},
      {"hyphen", R"({"error":"name-taken"})", std::nullopt},
      {"space", R"({"error":"name taken"})", std::nullopt},
      {"digit", R"({"error":"error_2"})", std::nullopt},
      {"two error members", R"({"error":"a","error":"b"})", std::nullopt},
      {"no error member", R"({"message":"a"})", std::nullopt},
      {"error not a string", R"({"error":5})", std::nullopt},
      {"two elements", R"(["a","b"])", std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"string alone", R"("a")", std::nullopt},
      {"trailing text", R"({"error":"a"} x)", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_provider_error_code(c.body), c.code) << c.name;
  }
}

TEST(ProviderError, ClassifiesFailedRequests) {
  using Kind = SkerrowError::Kind;
  const auto reply = [](std::uint16_t status, std::string body) {
    return std::optional<ProviderReply>(ProviderReply{30, status, std::move(body)});
  };
  struct Case {
    std::optional<ProviderReply> reply;
    SkerrowError error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {Kind::Unreachable, "", std::nullopt}},
      {reply(422, R"({"error":"bad_name","hint":"x"})"), {Kind::Rejected, "bad_name", std::nullopt}},
      {reply(409, R"({"error":"Bad-Name"})"), {Kind::Rejected, "bad_request", std::nullopt}},
      {reply(400, "not json"), {Kind::Rejected, "bad_request", std::nullopt}},
      {reply(401, R"({"error":"x"})"), {Kind::BadCredentials, "", std::nullopt}},
      {reply(429, R"({"error":"x"})"), {Kind::RateLimited, "", 30}},
      {reply(503, ""), {Kind::Unavailable, "maintenance", 30}},
      {reply(503, R"(["upgrade"])"), {Kind::Unavailable, "upgrade", 30}},
      {reply(500, ""), {Kind::Unexpected, "", std::nullopt}},
      {reply(404, R"({"error":"x"})"), {Kind::Unexpected, "", std::nullopt}},
  };
  for (const Case& c : cases) {
    const SkerrowError error = classify_provider_failure(c.reply);
    EXPECT_EQ(error, c.error) << error_debug(error);
  }
  EXPECT_EQ(error_debug(SkerrowError{Kind::Unavailable, "maintenance", 30}),
            "Unavailable(\"maintenance\", Some(30))");
  EXPECT_EQ(error_debug(SkerrowError{Kind::RateLimited, "", std::nullopt}), "RateLimited(None)");
}

} // namespace
} // namespace kestrum
