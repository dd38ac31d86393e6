#include "documents/legacy_runtime_document.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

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
constexpr std::string_view kV3Upgraded =
    R"({"serverFqdn":"srv1","maxSessions":100,"maxPayload":8192,"loginTimeoutMillis":30000,)"
    R"("maxConnectionsPerIp":3,"maxNewLoginsPerMinute":0,"reconnectCooldownEnabled":true,)"
    R"("consoleUsername":"Admin","consoleSpeed":0,"protocolLocale":"en","allowUnregistered":false,)"
    R"("commonPassword":{"mode":"disabled"},"retainedCommonPasswordHash":null,"unregisteredLevel":1,)"
    R"("loginNoticeEnabled":false,"loginMessageSender":"LoginIMBot","loginNoticeBody":"","motd":"",)"
    R"("maxIgnoreListEntries":32,"maxHotlistEntries":32,"showOperators":false,"oldOpSay":false,)"
    R"("searchDefaultResults":10000,"searchOwnerResultCap":1000,"remoteSearchEnabled":true,)"
    R"("remoteSearchMaxResults":10000,"combinedQueryRateLimit":6,"browseMaxResults":null,)"
    R"("remoteBrowseMaxResults":null,"clientBlockRules":[],"retentionDays":90,)"
    R"("updateCheckEnabled":true,"updateCheckEndpoint":"",)"
    R"("chatTimestamp":true,"channelLogEnabled":true,"channelLogRetentionDays":90,)"
    R"("privateMessageByteLimit":8192,"defaultBanTimeoutSecs":2678400,"enableMsgserv":true,)"
    R"("passwordMinimumLengthEnabled":true,"passwordMinimumLength":5,"userIdBlacklistEnabled":true,)"
    R"("filenameBlocklistEnabled":true,"extendedReportEnabled":false,"extendedReportPort":1228,)"
    R"("extendedReportHideSmallOrHub":true,"extendedReportTrueStats":false,"displayName":"",)"
    R"("startupBrowserEnabled":false,"upnpEnabled":false,"protocolLanguageName":"",)"
    R"("listallForUsers":false,"transferRequestLimitEnabled":false,"transferRequestWindowMinutes":3,)"
    R"("transferRequestCount":60,"transferRequestBlockDuration":1,"transferRequestBlockUnit":"hours",)"
    R"("transferRequestBlockMethod":"block","transferRequestBanMinutes":60,"sharePerUserCap":null,)"
    R"("shareServerTotalCap":null,"shareSearchPaused":false,"channelRtfEnabled":false,)"
    R"("prependChannelHash":true,"keywordFileAutojoinEnabled":true,"keywordFileAutojoinPrefix":"",)"
    R"("forceEnter":{"enabled":false,"confinementEnabled":true,"membershipGateEnabled":false,)"
    R"("excludeFromMembershipGate":false,"rules":[]},"consent":{"enabled":false,"chatBlock":true,)"
    R"("transferBlock":false,"mistypeBanEnabled":true,"mistypeBanAttempts":9,"mistypeBanHours":24,)"
    R"("retentionDays":7},"local2globalModeratorOnly":false,"local2globalExternalAddress":null,)"
    R"("leechHistoryPersistence":false,"announcementEnabled":false,"announcementIntervalDays":6,)"
    R"("announcementMaxDeliveries":1,"announcementSender":"Announcement","announcementBody":"",)"
    R"("announcementRevision":1,"roleDisplayNames":["Leech","User","Moderator","Admin","Elite",)"
    R"("Console"],"roleReservedKeys":["leech","user","moderator","admin","elite","console"],)"
    R"("chatFloodEnabled":true,"chatFloodWindowSeconds":60,"chatFloodSameMessageCount":10,)"
    R"("chatFloodTotalMessageCount":60,"chatFloodMuteMinutes":10,"allowRegister":false,)"
    R"("allowTwoByteUsername":false,"remoteAdminOk":false,"remoteAdminPasswordHash":null,)"
    R"("blockTransferPort":false,"blockedTransferPorts":[6699,7743],"enableTrapPort":false,)"
    R"("trapPorts":[8888,8875,7743],"minShareBanFiles":null,"minShareBanBytes":null,)"
    R"("minShareLeechFiles":null,"minShareLeechBytes":null,"minShareGraceSecs":180,)"
    R"("minShareBanCombination":"or","minShareLeechCombination":"or","allowShare":true,)"
    R"("blockAllowShare":false,"blockAllowShareAdmins":false,"statsPushSecs":60,)"
    R"("dropSearchResults":true,"dropSearchRequests":true,"dropBrowseResults":true,)"
    R"("dropBrowseRequests":true})";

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
