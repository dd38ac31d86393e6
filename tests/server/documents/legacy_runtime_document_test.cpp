#include "documents/legacy_runtime_document.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/support/runtime_document_test_support.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kV2 =
    R"({"serverFqdn":"srv1","maxSessions":100,"maxPayload":8192,"loginTimeoutMillis":30000})";
constexpr std::string_view kV3Japanese =
    R"({"serverFqdn":"srv1","maxSessions":100,"maxPayload":8192,"loginTimeoutMillis":30000,)"
    R"("protocolLocale":"ja-JP"})";
constexpr std::string_view kV3English =
    R"({"serverFqdn":"srv1","maxSessions":100,"maxPayload":8192,"loginTimeoutMillis":30000,)"
    R"("protocolLocale":"en"})";

// The complete document a V3 document with "en" becomes.
const std::string kV3Upgraded =
    testing::written_default_document(R"(["leech","user","moderator","admin","elite","console"])");

std::string read_v3(std::string_view text) {
  auto read = LegacyRuntimeDocumentV3::from_json_text(text);
  return read ? "ok " + read->to_json_text() : error_text(read.error());
}

std::string read_v2_as_v3(std::string_view text) {
  auto read = LegacyRuntimeDocumentV2::from_json_text(text);
  return read ? "ok " + LegacyRuntimeDocumentV3::from_v2(*read).to_json_text()
              : error_text(read.error());
}

TEST(LegacyRuntimeDocumentTest, VersionTwoGainsTheJapaneseLocale) {
  EXPECT_EQ(read_v2_as_v3(kV2), "ok " + std::string(kV3Japanese));
  // A V2 text is not a V3 one.
  EXPECT_EQ(read_v3(kV2), "missing field `protocolLocale` at line 1 column 84");
}

TEST(LegacyRuntimeDocumentTest, ReadsAndWritesBothShapes) {
  const std::string v3_keys =
      "one of `serverFqdn`, `maxSessions`, `maxPayload`, `loginTimeoutMillis`, `protocolLocale`";
  const std::string v2_keys =
      "one of `serverFqdn`, `maxSessions`, `maxPayload`, `loginTimeoutMillis`";
  struct Case {
    const char* name;
    std::string_view text;
    std::string v3;
    std::string v2;
  };
  const Case cases[] = {
      {"v3 reordered with spaces",
       " { \"protocolLocale\" : \"en\", \"loginTimeoutMillis\": 30000,\n \"maxPayload\": 8192, "
       "\"maxSessions\": 100, \"serverFqdn\": \"srv1\" } ",
       "ok " + std::string(kV3English),
       "unknown field `protocolLocale`, expected " + v2_keys + " at line 1 column 20"},
      {"sequence", R"(["srv1",100,8192,30000,"en"])", "ok " + std::string(kV3English),
       "trailing characters at line 1 column 24"},
      {"short sequence", R"(["srv1",100])",
       "invalid length 2, expected struct LegacyRuntimeDocumentV3 with 5 elements at line 1 "
       "column 12",
       "invalid length 2, expected struct LegacyRuntimeDocumentV2 with 4 elements at line 1 "
       "column 12"},
      {"sixth key", R"({"serverFqdn":"srv1","motd":""})",
       "unknown field `motd`, expected " + v3_keys + " at line 1 column 27",
       "unknown field `motd`, expected " + v2_keys + " at line 1 column 27"},
      {"negative sessions", R"({"serverFqdn":"srv1","maxSessions":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 37",
       "invalid value: integer `-1`, expected usize at line 1 column 37"},
      {"null", R"({"serverFqdn":null})",
       "invalid type: null, expected a string at line 1 column 18",
       "invalid type: null, expected a string at line 1 column 18"},
      {"repeated key", R"({"maxPayload":1,"maxPayload":1})",
       "duplicate field `maxPayload` at line 1 column 28",
       "duplicate field `maxPayload` at line 1 column 28"},
      {"present-day document", R"({"serverFqdn":"srv1","maxConnectionsPerIp":3})",
       "unknown field `maxConnectionsPerIp`, expected " + v3_keys + " at line 1 column 42",
       "unknown field `maxConnectionsPerIp`, expected " + v2_keys + " at line 1 column 42"},
      {"locale in capitals", R"(["srv1",100,8192,30000,"EN"])",
       "unknown variant `EN`, expected `ja-JP` or `en` at line 1 column 27",
       "trailing characters at line 1 column 24"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_v3(c.text), c.v3) << c.name;
    EXPECT_EQ(read_v2_as_v3(c.text), c.v2) << c.name;
  }
}

TEST(LegacyRuntimeDocumentTest, VersionThreeBecomesACompleteDocument) {
  auto v3 = LegacyRuntimeDocumentV3::from_json_text(kV3English);
  ASSERT_TRUE(v3.has_value());
  const RuntimeDocument upgraded = runtime_document_from_v3(*v3);
  EXPECT_EQ(upgraded.to_json_text(), kV3Upgraded);

  // The upgraded text is a present-day document that reads back unchanged.
  auto reread = deserialize_runtime_document(kV3Upgraded);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, upgraded);
  EXPECT_FALSE(LegacyRuntimeDocumentV3::from_json_text(kV3Upgraded).has_value());
}

} // namespace
} // namespace kestrum
