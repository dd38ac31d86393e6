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

// The two refusal answers differ on purpose: the write pipeline takes a refused updater
// as invalid settings, a handler of its own answers it 503 like a store failure.
TEST(SettingsRevision, RefusedStoreAnswers) {
  using Kind = OpenNapSettingsError::Kind;
  struct Case {
    Kind kind;
    unsigned store_status; // settings_store_refusal with an invalid code
    std::string store_body;
    unsigned apply_status; // settings_apply_refusal with 400
    std::string apply_body;
  };
  const std::string conflict = R"({"error":"revision_conflict"})";
  const std::string invalid = R"({"error":"invalid_x"})";
  const std::string unavailable = R"({"error":"x_unavailable"})";
  const std::vector<Case> cases{
      {Kind::RevisionConflict, 412, conflict, 412, conflict},
      {Kind::InvalidSettings, 422, invalid, 400, invalid},
      {Kind::InvalidUpdater, 422, invalid, 503, unavailable},
      {Kind::Persistence, 503, unavailable, 503, unavailable},
      {Kind::InvalidStoredSettings, 503, unavailable, 503, unavailable},
      {Kind::SettingsNotInitialized, 503, unavailable, 503, unavailable},
      {Kind::RevisionOverflow, 503, unavailable, 503, unavailable},
  };
  for (const Case& c : cases) {
    // A store failure carries its cause, so it is made without `of`.
    const OpenNapSettingsError error =
        c.kind == Kind::Persistence ? OpenNapSettingsError{} : OpenNapSettingsError::of(c.kind);
    const AdminResponse stored = settings_store_refusal(error, "invalid_x", "x_unavailable");
    EXPECT_EQ(stored.status, c.store_status) << static_cast<int>(c.kind);
    EXPECT_EQ(stored.body, c.store_body) << static_cast<int>(c.kind);
    const AdminResponse applied = settings_apply_refusal(error, 400, "invalid_x", "x_unavailable");
    EXPECT_EQ(applied.status, c.apply_status) << static_cast<int>(c.kind);
    EXPECT_EQ(applied.body, c.apply_body) << static_cast<int>(c.kind);
  }
  // Without an invalid code the store's refusal of the settings is a 503 too.
  const AdminResponse bare =
      settings_store_refusal(OpenNapSettingsError::of(Kind::InvalidSettings), {}, "x_unavailable");
  EXPECT_EQ(bare.status, 503u);
  EXPECT_EQ(bare.body, unavailable);
}

} // namespace
} // namespace kestrum
