#include "documents/open_nap_settings.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/json_test_support.hpp"
#include "server/support/runtime_document_test_support.hpp"

namespace kestrum {
namespace {

using testing::BothPathsCase;

// A runtime document read from its text, and through a tree parsed from it.
constexpr auto read_text = &testing::read_from_text<RuntimeDocument>;
constexpr auto read_tree = &testing::read_from_tree<RuntimeDocument>;

RuntimeDocument read_both_ways_equal(std::string_view text) {
  auto from_text = deserialize_runtime_document(text);
  EXPECT_TRUE(from_text.has_value()) << (from_text ? "" : error_text(from_text.error()));
  auto tree = JsonValue::from_json_text(text);
  EXPECT_TRUE(tree.has_value());
  auto from_tree = RuntimeDocument::from_json_value(*tree);
  EXPECT_TRUE(from_tree.has_value()) << (from_tree ? "" : error_text(from_tree.error()));
  if (!from_text || !from_tree) {
    return {};
  }
  EXPECT_EQ(*from_text, *from_tree);
  return *from_text;
}

// The nine required keys and nothing else.
constexpr std::string_view kMinimal =
    R"({"serverFqdn":"srv1","maxSessions":100,"maxPayload":8192,"loginTimeoutMillis":30000,)"
    R"("protocolLocale":"en","allowUnregistered":false,"commonPassword":{"mode":"disabled"},)"
    R"("unregisteredLevel":1,"announcementEnabled":false})";

// What the minimal document is written as: every absent member at its default, 107 keys.
const std::string kMinimalWritten = testing::written_default_document("[]");

// Every key in declaration order with a value away from its default where the type has
// one, and whether the writer writes the key back.
struct Member {
  std::string_view key;
  std::string_view value;
  bool written = true;
};

constexpr bool kNever = false;

const std::vector<Member> kFull = {
    {"serverFqdn", R"("srv1")"},
    {"maxSessions", "70000"},
    {"maxPayload", "65536"},
    {"loginTimeoutMillis", "18446744073709551615"},
    {"maxConnectionsPerIp", "65535"},
    {"connectionLimitExceptions", R"({"x":[1,2]})", kNever},
    {"maxNewLoginsPerMinute", "7"},
    {"maxNewLoginsPerSecond", "2"},
    {"reconnectCooldownEnabled", "false"},
    {"consoleUsername", R"("Op\u0001é\"/")"},
    {"consoleSpeed", "255"},
    {"protocolLocale", R"("en")"},
    {"allowUnregistered", "true"},
    {"commonPassword",
     R"({"mode":"required","password_hash":"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"})"},
    {"retainedCommonPasswordHash", R"("$argon2id$old")"},
    {"unregisteredLevel", "-9223372036854775808"},
    {"loginNoticeEnabled", "true"},
    {"loginMessageSender", R"("Bot")"},
    {"loginNoticeBody", R"("line1\nline2")"},
    {"motd", R"("m")"},
    {"maxIgnoreListEntries", "0"},
    {"maxHotlistEntries", "65535"},
    {"showOperators", "true"},
    {"oldOpSay", "true"},
    {"forceInviteCommand", R"("fi")"},
    {"forceInviteModOnly", "true", kNever},
    {"inviteAliases", R"(["inv","x"])", kNever},
    {"inviteAlias", R"("in")"},
    {"searchDefaultResults", "4294967295"},
    {"searchOwnerResultCap", "null"},
    {"remoteSearchEnabled", "false"},
    {"remoteSearchMaxResults", "1"},
    {"combinedQueryRateLimit", "0"},
    {"browseMaxResults", "5"},
    {"remoteBrowseMaxResults", "null"},
    {"clientBlockRules",
     R"([{"enabled":true,"pattern":"bad","matchMode":"prefix","rejectionMessage":"no","comment":"c"}])"},
    {"retentionDays", "4294967295"},
    {"updateCheckEnabled", "false"},
    {"updateCheckEndpoint", R"("https://u.example/api/v1/check")"},
    {"portVerificationEndpoint", R"("x")", kNever},
    {"chatTimestamp", "false"},
    {"channelLogEnabled", "false"},
    {"channelLogRetentionDays", "1"},
    {"privateMessageByteLimit", "1"},
    {"defaultBanTimeoutSecs", "18446744073709551615"},
    {"enableMsgserv", "false"},
    {"passwordMinimumLengthEnabled", "false"},
    {"passwordMinimumLength", "255"},
    {"passwordDenylistEnabled", "null", kNever},
    {"userIdBlacklistEnabled", "false"},
    {"filenameBlocklistEnabled", "false"},
    {"extendedReportEnabled", "true"},
    {"extendedReportPort", "0"},
    {"extendedReportHideSmallOrHub", "false"},
    {"extendedReportTrueStats", "true"},
    {"displayName", R"("表示名")"},
    {"guildAbbreviation", "[1]", kNever},
    {"startupBrowserEnabled", "true"},
    {"upnpEnabled", "true"},
    {"protocolLanguageName", R"("fr")"},
    {"listallForUsers", "true"},
    {"restrictOutgoingLinks", "false", kNever},
    {"outgoingLinkAllowlist", "[]", kNever},
    {"transferRequestLimitEnabled", "true"},
    {"transferRequestWindowMinutes", "4294967295"},
    {"transferRequestCount", "0"},
    {"transferRequestBlockDuration", "2"},
    {"transferRequestBlockUnit", R"("days")"},
    {"transferRequestBlockMethod", R"("ban")"},
    {"transferRequestBanMinutes", "5"},
    {"sharePerUserCap", "0"},
    {"shareServerTotalCap", "18446744073709551615"},
    {"shareSearchPaused", "true"},
    {"channelRtfEnabled", "true"},
    {"prependChannelHash", "false"},
    {"keywordFileAutojoinEnabled", "false"},
    {"keywordFileAutojoinPrefix", R"("kw_")"},
    {"forceEnter",
     R"({"enabled":true,"confinementEnabled":false,"membershipGateEnabled":true,)"
     R"("excludeFromMembershipGate":true,"rules":[{"channelName":"#a","levels":["leech","elite"]}],)"
     R"("shareSettleSecs":0})"},
    {"consent",
     R"({"enabled":true,"body":"b","acceptPhrase":"ok","chatBlock":false,"transferBlock":true,)"
     R"("mistypeBanEnabled":false,"mistypeBanAttempts":0,"mistypeBanHours":65535,"retentionDays":1})"},
    {"local2globalModeratorOnly", "true"},
    {"local2globalExternalAddress", R"("203.0.113.255")"},
    {"leechHistoryPersistence", "true"},
    {"announcementEnabled", "true"},
    {"announcementIntervalDays", "65535"},
    {"announcementMaxDeliveries", "0"},
    {"announcementSender", R"("Ann")"},
    {"announcementSenderKey", R"("ann")", kNever},
    {"announcementBody", R"("hello")"},
    {"announcementRevision", "18446744073709551615"},
    {"roleDisplayNames", R"(["L","U","M","A","E","C"])"},
    {"roleReservedKeys", R"(["l","leech"])"},
    {"chatFloodEnabled", "false"},
    {"chatFloodWindowSeconds", "1"},
    {"chatFloodSameMessageCount", "2"},
    {"chatFloodTotalMessageCount", "3"},
    {"chatFloodMuteMinutes", "4294967295"},
    {"allowRegister", "true"},
    {"shareErrorInform", R"("yes")", kNever},
    {"preventShouting", "1.5", kNever},
    {"allowTwoByteUsername", "true"},
    {"remoteAdminOk", "true"},
    {"remoteAdminPasswordHash", R"("h")"},
    {"blockTransferPort", "true"},
    {"blockedTransferPorts", "[]"},
    {"enableTrapPort", "true"},
    {"trapPorts", "[0,65535]"},
    {"minShareBanFiles", "1"},
    {"minShareBanBytes", "2"},
    {"minShareLeechFiles", "null"},
    {"minShareLeechBytes", "0"},
    {"minShareGraceSecs", "18446744073709551615"},
    {"minShareBanCombination", R"("and")"},
    {"minShareLeechCombination", R"("and")"},
    {"minShareTemporaryBan", "true", kNever},
    {"minShareTemporaryBanSecs", "99", kNever},
    {"allowShare", "false"},
    {"blockAllowShare", "true"},
    {"blockAllowShareAdmins", "true"},
    {"statsPushSecs", "301"},
    {"tcpKeepalive", R"({"timeSecs":61,"intervalSecs":10})"},
    {"clientPayloadLimits", R"({"defaultMaxPayload":8192,"kestrumClientMaxPayload":65534})"},
    {"serverLivenessProbe", R"({"replyTimeoutMs":0})"},
    {"xkpHashProof", R"({"replyTimeoutSecs":18446744073709551615})"},
    {"xkpCompression", R"({"minBytes":4294967295})"},
    {"dropSearchResults", "false"},
    {"dropSearchRequests", "false"},
    {"dropBrowseResults", "false"},
    {"dropBrowseRequests", "false"},
};

std::string full_object(bool written_only) {
  std::string text = "{";
  for (const Member& member : kFull) {
    if (written_only && !member.written) {
      continue;
    }
    if (text.size() > 1) {
      text += ',';
    }
    text += '"';
    text += member.key;
    text += "\":";
    text += member.value;
  }
  return text + "}";
}

// The first `count` values of kFull as a sequence (more than 128 repeats the last).
std::string full_sequence(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) {
      text += ',';
    }
    text += kFull[std::min(i, kFull.size() - 1)].value;
  }
  return text + "]";
}

std::string accepted_key_list() {
  std::string list = "one of ";
  for (const Member& member : kFull) {
    if (list.size() > 7) {
      list += ", ";
    }
    list += "`" + std::string(member.key) + "`";
    if (member.key == "displayName") {
      list += ", `extendedReportAlias`";
    }
  }
  return list;
}

std::size_t top_level_keys(std::string_view text) {
  auto tree = JsonValue::from_json_text(text);
  return tree && tree->if_object() != nullptr ? tree->if_object()->size() : 0;
}

// The minimal document with `member` (",\"key\":value") added before the closing brace.
std::string minimal_with(std::string_view member) {
  std::string text(kMinimal);
  text.insert(text.size() - 1, member);
  return text;
}

std::string minimal_replacing(std::string_view from, std::string_view to) {
  std::string text(kMinimal);
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(RuntimeDocumentTest, TableHasEveryKeyInDeclarationOrder) {
  ASSERT_EQ(kFull.size(), 128U);
  // The unknown-key error lists all 129 accepted key texts in declaration order.
  EXPECT_EQ(read_text(R"({"ServerFqdn":"x"})"),
            "unknown field `ServerFqdn`, expected " + accepted_key_list() + " at line 1 column 13");
}

TEST(RuntimeDocumentTest, RequiredKeysAloneGiveEveryDefault) {
  EXPECT_EQ(read_text(kMinimal), "ok " + std::string(kMinimalWritten));
  EXPECT_EQ(read_tree(kMinimal), "ok " + std::string(kMinimalWritten));
  EXPECT_EQ(top_level_keys(kMinimalWritten), 107U);

  // The members the writer leaves out hold their defaults too.
  const RuntimeDocument document = read_both_ways_equal(kMinimal);
  EXPECT_FALSE(document.max_new_logins_per_second.has_value());
  EXPECT_FALSE(document.force_invite_command.has_value());
  EXPECT_FALSE(document.invite_aliases.has_value());
  EXPECT_FALSE(document.invite_alias.has_value());
  EXPECT_EQ(document.tcp_keepalive, (TcpKeepaliveSettings{60, 10}));
  EXPECT_EQ(document.client_payload_limits, (ClientPayloadLimitSettings{8192, 65535}));
  EXPECT_EQ(document.server_liveness_probe.reply_timeout_ms, 5000U);
  EXPECT_EQ(document.xkp_hash_proof.reply_timeout_secs, 30U);
  EXPECT_EQ(document.xkp_compression.min_bytes, 512U);
  for (const bool retired :
       {document.connection_limit_exceptions_given, document.force_invite_mod_only_given,
        document.port_verification_endpoint_given, document.password_denylist_enabled_given,
        document.guild_abbreviation_given, document.restrict_outgoing_links_given,
        document.outgoing_link_allowlist_given, document.announcement_sender_key_given,
        document.share_error_inform_given, document.prevent_shouting_given,
        document.min_share_temporary_ban_given, document.min_share_temporary_ban_secs_given}) {
    EXPECT_FALSE(retired);
  }
  // No update service is built in: the check waits for an operator's endpoint.
  EXPECT_EQ(RuntimeDocument{}.update_check_endpoint, "");

  // The written text reads back to the same document.
  EXPECT_EQ(read_both_ways_equal(kMinimalWritten), document);
}

TEST(RuntimeDocumentTest, WritingBackAReadDocumentReproducesItsBytes) {
  const std::string written = full_object(true);
  EXPECT_EQ(read_text(written), "ok " + written);
  EXPECT_EQ(read_tree(written), "ok " + written);
  EXPECT_EQ(read_text(kMinimalWritten), "ok " + std::string(kMinimalWritten));
}

TEST(RuntimeDocumentTest, ObjectAndSequenceFormsReadTheSameDocument) {
  const RuntimeDocument from_object = read_both_ways_equal(full_object(false));
  EXPECT_EQ(read_both_ways_equal(full_sequence(128)), from_object);
  EXPECT_EQ(from_object.to_json_text(), full_object(true));

  // Values the written text cannot show.
  ASSERT_TRUE(from_object.invite_aliases.has_value());
  EXPECT_EQ(*from_object.invite_aliases, (std::vector<std::string>{"inv", "x"}));
  EXPECT_TRUE(from_object.connection_limit_exceptions_given);
  EXPECT_TRUE(from_object.restrict_outgoing_links_given);    // false is a value, not null
  EXPECT_FALSE(from_object.password_denylist_enabled_given); // null counts as absent
  EXPECT_TRUE(from_object.prevent_shouting_given);
  EXPECT_EQ(from_object.local2global_external_address, (Ipv4Octets{203, 0, 113, 255}));
}

TEST(RuntimeDocumentTest, ShortSequenceStopsAtTheNextRequiredPosition) {
  const std::string expecting = ", expected struct RuntimeDocument with 128 elements";
  struct Case {
    std::size_t elements;
    std::size_t count;
  };
  const Case cases[] = {{0, 0},   {1, 1},   {3, 3},   {4, 11},  {5, 11},  {11, 11},
                        {12, 12}, {13, 13}, {14, 15}, {15, 15}, {16, 82}, {82, 82}};
  for (const Case& c : cases) {
    const std::string text = full_sequence(c.elements);
    const std::string message = "invalid length " + std::to_string(c.count) + expecting;
    EXPECT_EQ(read_tree(text), message) << c.elements;
    EXPECT_EQ(testing::without_position(read_text(text)), message) << c.elements;
  }

  // From 83 elements on nothing required is missing; the rest take their defaults.
  const RuntimeDocument document = read_both_ways_equal(full_sequence(83));
  EXPECT_TRUE(document.announcement_enabled);
  EXPECT_EQ(document.announcement_interval_days, 6U);
  EXPECT_EQ(document.trap_ports, default_trap_ports());
  EXPECT_TRUE(document.drop_browse_requests);

  EXPECT_EQ(read_tree(full_sequence(129)), "invalid length 129, expected fewer elements in array");
  EXPECT_EQ(testing::without_position(read_text(full_sequence(129))), "trailing characters");
}

class RuntimeDocumentReadTable : public ::testing::TestWithParam<BothPathsCase> {};

TEST_P(RuntimeDocumentReadTable, ReadsBothWays) {
  EXPECT_EQ(read_text(GetParam().text), GetParam().from_text);
  EXPECT_EQ(read_tree(GetParam().text), GetParam().tree_outcome());
}

// The minimal written text with `from` replaced by `to`, read successfully.
std::string ok_minimal(std::string_view from, std::string_view to) {
  std::string text(kMinimalWritten);
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return "ok " + text.replace(at, from.size(), to);
}

const std::string kKeys = accepted_key_list();

INSTANTIATE_TEST_SUITE_P(
    Keys, RuntimeDocumentReadTable,
    ::testing::Values(
        BothPathsCase{"Empty", "{}", "missing field `serverFqdn` at line 1 column 2"},
        BothPathsCase{
            "NoAnnouncementEnabled",
            R"({"serverFqdn":"s","maxSessions":1,"maxPayload":1,"loginTimeoutMillis":1,)"
            R"("protocolLocale":"en","allowUnregistered":false,"commonPassword":{"mode":"disabled"},)"
            R"("unregisteredLevel":1})",
            "missing field `announcementEnabled` at line 1 column 179"},
        BothPathsCase{
            "FirstMissingInTableOrder",
            R"({"serverFqdn":"s","maxSessions":1,"maxPayload":1,"loginTimeoutMillis":1,)"
            R"("allowUnregistered":false,"commonPassword":{"mode":"disabled"},"unregisteredLevel":1})",
            "missing field `protocolLocale` at line 1 column 157"},
        BothPathsCase{"AliasWithDisplayName",
                      minimal_with(R"(,"displayName":"a","extendedReportAlias":"b")"),
                      "duplicate field `displayName` at line 1 column 258"},
        BothPathsCase{"AliasAlone", minimal_with(R"(,"extendedReportAlias":"b")"),
                      ok_minimal(R"("displayName":"")", R"("displayName":"b")")},
        BothPathsCase{"SameKeyTwiceWithEqualValues", minimal_with(R"(,"motd":"a","motd":"a")"),
                      "duplicate field `motd` at line 1 column 236",
                      ok_minimal(R"("motd":"")", R"("motd":"a")")},
        BothPathsCase{"RetiredKeyTwice",
                      minimal_with(R"(,"preventShouting":1,"preventShouting":2)"),
                      "duplicate field `preventShouting` at line 1 column 256",
                      "ok " + std::string(kMinimalWritten)},
        BothPathsCase{
            "RetiredKeysTakeAnyValue",
            minimal_with(R"(,"guildAbbreviation":{"x":[1,2,3]},"shareErrorInform":"yes")"),
            "ok " + std::string(kMinimalWritten)},
        BothPathsCase{"ObsoleteKey", minimal_with(R"(,"winmxBlock":true)"),
                      "unknown field `winmxBlock`, expected " + kKeys + " at line 1 column 231"},
        BothPathsCase{"InviteAliasesAreNotWritten", minimal_with(R"(,"inviteAliases":["inv"])"),
                      "ok " + std::string(kMinimalWritten)},
        BothPathsCase{"OptionalLeftOutWhileNull", minimal_with(R"(,"maxNewLoginsPerSecond":null)"),
                      "ok " + std::string(kMinimalWritten)},
        BothPathsCase{"OptionalWrittenWhilePresent", minimal_with(R"(,"maxNewLoginsPerSecond":0)"),
                      ok_minimal(R"("reconnectCooldownEnabled")",
                                 R"("maxNewLoginsPerSecond":0,"reconnectCooldownEnabled")")},
        BothPathsCase{
            "NullMakesADefaultedOptionalNone", minimal_with(R"(,"searchOwnerResultCap":null)"),
            ok_minimal(R"("searchOwnerResultCap":1000)", R"("searchOwnerResultCap":null)")},
        BothPathsCase{
            "TuningAtItsDefaultIsLeftOut",
            minimal_with(
                R"(,"tcpKeepalive":{"timeSecs":60,"intervalSecs":10},"xkpCompression":{})"),
            "ok " + std::string(kMinimalWritten)},
        BothPathsCase{
            "TuningChangedIsWrittenWhole", minimal_with(R"(,"tcpKeepalive":{"timeSecs":61})"),
            ok_minimal(R"("statsPushSecs":60)",
                       R"("statsPushSecs":60,"tcpKeepalive":{"timeSecs":61,"intervalSecs":10})")},
        BothPathsCase{"TuningUnknownKey", minimal_with(R"(,"xkpCompression":{"level":1})"),
                      "unknown field `level`, expected `minBytes` at line 1 column 244"}),
    [](const auto& row_info) { return row_info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Values, RuntimeDocumentReadTable,
    ::testing::Values(
        BothPathsCase{"MaxSessionsNegative",
                      minimal_replacing(R"("maxSessions":100)", R"("maxSessions":-1)"),
                      "invalid value: integer `-1`, expected usize at line 1 column 37"},
        BothPathsCase{"MaxSessionsAboveCeilingReads", R"({"maxSessions":70000})",
                      "missing field `serverFqdn` at line 1 column 21"},
        BothPathsCase{"U16TooLarge", minimal_with(R"(,"maxConnectionsPerIp":65536)"),
                      "invalid value: integer `65536`, expected u16 at line 1 column 246"},
        BothPathsCase{"U16Largest", minimal_with(R"(,"maxConnectionsPerIp":65535)"),
                      ok_minimal(R"("maxConnectionsPerIp":3)", R"("maxConnectionsPerIp":65535)")},
        BothPathsCase{"U16AsFraction", minimal_with(R"(,"maxConnectionsPerIp":3.0)"),
                      "invalid type: floating point `3.0`, expected u16 at line 1 column 244"},
        BothPathsCase{"U16AsString", minimal_with(R"(,"maxConnectionsPerIp":"3")"),
                      "invalid type: string \"3\", expected u16 at line 1 column 244"},
        BothPathsCase{"U8TooLarge", minimal_with(R"(,"consoleSpeed":256)"),
                      "invalid value: integer `256`, expected u8 at line 1 column 237"},
        BothPathsCase{"I64Negative",
                      minimal_replacing(R"("unregisteredLevel":1)", R"("unregisteredLevel":-1)"),
                      ok_minimal(R"("unregisteredLevel":1)", R"("unregisteredLevel":-1)")},
        BothPathsCase{"NullForString", minimal_with(R"(,"consoleUsername":null)"),
                      "invalid type: null, expected a string at line 1 column 241"},
        BothPathsCase{"LocaleAsObject", minimal_replacing(R"("en")", R"({"en":null})"),
                      "ok " + std::string(kMinimalWritten)},
        BothPathsCase{"PortZeroReads", minimal_with(R"(,"extendedReportPort":0)"),
                      ok_minimal(R"("extendedReportPort":1228)", R"("extendedReportPort":0)")},
        BothPathsCase{"LocaleInCapitals",
                      R"({"serverFqdn":"s","maxSessions":1,"maxPayload":1,"loginTimeoutMillis":1,)"
                      R"("protocolLocale":"EN"})",
                      "unknown variant `EN`, expected `ja-JP` or `en` at line 1 column 93"},
        BothPathsCase{"RoleNamesTooFew",
                      minimal_with(R"(,"roleDisplayNames":["a","b","c","d","e"])"),
                      "invalid length 5, expected an array of length 6 at line 1 column 259"},
        BothPathsCase{"RoleNamesTooMany",
                      minimal_with(R"(,"roleDisplayNames":["a","b","c","d","e","f","g"])"),
                      "trailing characters at line 1 column 264",
                      "invalid length 7, expected fewer elements in array"},
        BothPathsCase{"RoleNamesAsObject", minimal_with(R"(,"roleDisplayNames":{"a":"b"})"),
                      "invalid type: map, expected an array of length 6 at line 1 column 238"},
        BothPathsCase{"PortNull", minimal_with(R"(,"trapPorts":[1,null])"),
                      "invalid type: null, expected u16 at line 1 column 238"},
        BothPathsCase{"Address", minimal_with(R"(,"local2globalExternalAddress":"10.0.0.1")"),
                      ok_minimal(R"("local2globalExternalAddress":null)",
                                 R"("local2globalExternalAddress":"10.0.0.1")")},
        BothPathsCase{
            "AddressOctetTooLarge", minimal_with(R"(,"local2globalExternalAddress":"10.0.0.300")"),
            "invalid IPv4 address syntax at line 1 column 261", "invalid IPv4 address syntax"},
        BothPathsCase{
            "AddressOfThreeParts", minimal_with(R"(,"local2globalExternalAddress":"10.0.1")"),
            "invalid IPv4 address syntax at line 1 column 257", "invalid IPv4 address syntax"},
        BothPathsCase{
            "AddressAsNumber", minimal_with(R"(,"local2globalExternalAddress":167772161)"),
            "invalid type: integer `167772161`, expected IPv4 address at line 1 column 258"},
        BothPathsCase{"CommonPasswordWithoutMode",
                      R"({"serverFqdn":"s","maxSessions":1,"maxPayload":1,"loginTimeoutMillis":1,)"
                      R"("protocolLocale":"en","allowUnregistered":true,"commonPassword":{}})",
                      "missing field `mode` at line 1 column 138"},
        BothPathsCase{"String", R"("srv1")",
                      "invalid type: string \"srv1\", expected struct RuntimeDocument at line 1 "
                      "column 6"},
        BothPathsCase{"True", "true",
                      "invalid type: boolean `true`, expected struct RuntimeDocument at line 1 "
                      "column 4"},
        BothPathsCase{"TrailingWhitespace", std::string(kMinimal) + " \r\n\t",
                      "ok " + std::string(kMinimalWritten)},
        BothPathsCase{"TrailingCharacters", std::string(kMinimal) + "x",
                      "trailing characters at line 1 column 220",
                      "trailing characters at line 1 column 220"}),
    [](const auto& row_info) { return row_info.param.name; });

TEST(RuntimeDocumentTest, RetiredMarksRecordAValueOtherThanNull) {
  const RuntimeDocument with_value =
      read_both_ways_equal(minimal_with(R"(,"announcementSenderKey":"x")"));
  EXPECT_TRUE(with_value.announcement_sender_key_given);
  const RuntimeDocument with_null =
      read_both_ways_equal(minimal_with(R"(,"announcementSenderKey":null)"));
  EXPECT_FALSE(with_null.announcement_sender_key_given);
}

TEST(RuntimeDocumentTest, OnlyTheExactDefaultTuningIsLeftOut) {
  RuntimeDocument document = read_both_ways_equal(kMinimal);
  document.client_payload_limits.kestrum_client_max_payload = 65534;
  const std::string written = document.to_json_text();
  EXPECT_NE(
      written.find(
          R"("clientPayloadLimits":{"defaultMaxPayload":8192,"kestrumClientMaxPayload":65534})"),
      std::string::npos);
  EXPECT_EQ(read_both_ways_equal(written), document);
}

TEST(RuntimeDocumentTest, Ipv4TextIsFourDecimalOctets) {
  struct Case {
    std::string_view text;
    std::optional<Ipv4Octets> octets;
  };
  const Case cases[] = {
      {"0.0.0.0", Ipv4Octets{0, 0, 0, 0}},
      {"255.255.255.255", Ipv4Octets{255, 255, 255, 255}},
      {"192.168.1.20", Ipv4Octets{192, 168, 1, 20}},
      {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.04", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1..3.4", std::nullopt},
      {"1.2.3.1234", std::nullopt},
      {"0x1.2.3.4", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ipv4_dotted_decimal(c.text), c.octets) << c.text;
    if (c.octets) {
      EXPECT_EQ(ipv4_dotted_decimal(*c.octets), c.text);
    }
  }
}

} // namespace
} // namespace kestrum
