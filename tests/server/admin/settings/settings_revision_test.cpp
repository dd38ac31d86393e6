// The If-Match reader the settings writes and the revision layer share, and the content
// revision of a settings document.

#include "admin/settings/settings_revision.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(SettingsRevision, IfMatchValues) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::uint64_t> revision;
  };
  const std::vector<Case> cases{
      {"\"17\"", 17},
      {"17", 17},
      {"+17", 17},
      {"0017", 17},
      {"\"\"17\"\"", 17},
      {"\"7", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {std::nullopt, std::nullopt},
      {"W/\"17\"", std::nullopt},
      {"*", std::nullopt},
      {"-7", std::nullopt},
      {"+", std::nullopt},
      {"\"+\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"", std::nullopt},
      {"1 7", std::nullopt},
      // White space is not trimmed: a reader that trimmed would let these through.
      {" 17", std::nullopt},
      {"\t17", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"17\x7f", std::nullopt},
      {"\xc3\xa9" "17", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> header =
        c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    EXPECT_EQ(parse_revision_header(header), c.revision) << c.header.value_or("<none>");
  }

  AdminRequest request;
  request.headers.insert("if-match", "\"5\"");
  request.headers.insert("if-match", "6");
  EXPECT_EQ(read_if_match_header(request), 5u); // the first header counts
}

TEST(SettingsRevision, ContentRevisionIgnoresOnlyTheTopLevelRevision) {
  const auto revision_of = [](std::string_view text) {
    return family_content_revision(JsonValue::from_json_text(text).value());
  };
  const std::uint64_t enabled = revision_of(R"({"enabled":true})");
  // Pages keep the revisions they were given across restarts: the hash is fixed.
  EXPECT_EQ(enabled, 5421052516857404u);
  EXPECT_EQ(revision_of(R"({"revision":5,"enabled":true})"), enabled);
  EXPECT_EQ(revision_of(R"({"enabled":true,"revision":9})"), enabled);
  EXPECT_NE(revision_of(R"({"enabled":false,"revision":9})"), enabled);
  EXPECT_NE(revision_of(R"({"enabled":true,"nested":{"revision":1}})"),
            revision_of(R"({"enabled":true,"nested":{"revision":2}})"));
  // Key order and spacing do not matter: the compact, sorted text is hashed.
  EXPECT_EQ(revision_of(R"({ "b" : 1, "a" : [2] })"), revision_of(R"({"a":[2],"b":1})"));
  for (const std::string_view text : {R"({"enabled":true})", "[]", "null", R"({"x":"y"})"}) {
    const std::uint64_t value = revision_of(text);
    EXPECT_GE(value, 1u) << text;
    EXPECT_LT(value, std::uint64_t{1} << 53) << text;
  }
}

} // namespace
} // namespace kestrum
