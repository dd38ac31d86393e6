/*
 * Checks the JSON text of the settings documents, mostly as answers and partly by reading a
 * request first and writing it back. `read_settings` turns a body into a document, and
 * `settings_document_text` writes a document with its revision as the first key, while
 * `json_to_text` writes it without one. Whole strings are compared, so key names, key order and
 * the treatment of absent values are all fixed. Several documents are not symmetric: some keys are
 * read but not written, and others written but not taken from a request.
 */
#include "documents/admin_api/settings_documents.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "documents/admin_api/channel_documents.hpp"
#include "documents/admin_api/limit_documents.hpp"
#include "documents/admin_api/request_body.hpp"
#include "server/documents/admin_api/request_outcome.hpp"

namespace kestrum::admin_api {
namespace {

// An EXPECT rather than an ASSERT, because GoogleTest's fatal assertions need a function returning
// void. On a refusal the test is already marked failed, and the default document lets the caller
// carry on without touching an empty result.
template <class D>
D read_settings(std::string_view text) {
  auto read = read_request_body<D>(json_request_body(text));
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().text);
  return read ? *read : D{};
}

// Follows one document through reading, answering and sending the answer back. The password
// travels inwards only, and `commonPasswordSet` outwards only.
TEST(SettingsDocuments, LoginAnswerKeepsThePasswordOut) {
  LoginSettingsDocument login = read_settings<LoginSettingsDocument>(
      R"({"allowUnregistered":true,"allowTwoByteUsername":false,)"
      R"("multiLoginEnabled":true,"unregisteredLevel":"leech",)"
      R"("commonPasswordEnabled":false,"commonPassword":"s3cret"})");
  EXPECT_EQ(login.common_password.reveal(), "s3cret");
  // A kept but switched-off common password.
  login.common_password_set = true;
  // The password is replaced by the flag in the answer. The flag was set by hand above because
  // reading a request does not fill it.
  EXPECT_EQ(settings_document_text(7, login),
            R"({"revision":7,"allowUnregistered":true,"allowTwoByteUsername":false,)"
            R"("multiLoginEnabled":true,"unregisteredLevel":"leech",)"
            R"("commonPasswordEnabled":false,"commonPasswordSet":true})");
  // Printing the document for a test log must hide the password just as the answer does.
  EXPECT_EQ(::testing::PrintToString(login).find("s3cret"), std::string::npos);

  // The answer sent back is a request that keeps the password: the written-only flag is
  // dropped, the absent password is none given. The flag is still no key the request
  // names: an unknown key's error lists the six.
  const LoginSettingsDocument back = read_settings<LoginSettingsDocument>(
      R"({"allowUnregistered":true,"allowTwoByteUsername":false,)"
      R"("multiLoginEnabled":true,"unregisteredLevel":"leech",)"
      R"("commonPasswordEnabled":false,"commonPasswordSet":true})");
  EXPECT_TRUE(back.common_password.reveal().empty());
  // The body above says `true` for this key, yet the field keeps its default: the value is
  // skipped, not stored.
  EXPECT_FALSE(back.common_password_set);
  EXPECT_TRUE(back.multi_login_enabled);
  // The unknown key is refused as soon as it has been read, before the keys still missing can be
  // noticed. Column 33 is the closing quote of `"other"`: 26 characters up to the comma, then 7.
  // The text carries no status, since that is a separate member of the refusal.
  EXPECT_EQ(read_request_body<LoginSettingsDocument>(
                json_request_body(R"({"allowUnregistered":true,"other":true})"))
                .error()
                .text,
            "Failed to deserialize the JSON body into the target type: other: unknown "
            "field `other`, expected one of `allowUnregistered`, "
            "`allowTwoByteUsername`, `multiLoginEnabled`, `unregisteredLevel`, "
            "`commonPasswordEnabled`, `commonPassword` at line 1 column 33");
}

TEST(SettingsDocuments, NullsAndEmptyListsAsTheAnswersShowThem) {
  EXPECT_EQ(settings_document_text(1, UserIdBlacklistDocument{}),
            R"({"revision":1,"enabled":false,"fragments":[]})");
  // The control byte 0x1f is written as a six-character escape, while the slash stays as it is.
  // The raw string holds the backslash literally.
  EXPECT_EQ(settings_document_text(1, PasswordRulesSettingsDocument{true, 8, {"a/b", "\x1f"}}),
            R"({"revision":1,"minimumLengthEnabled":true,"minimumLength":8,)"
            R"("deniedPasswords":["a/b","\u001f"]})");
  EXPECT_EQ(settings_document_text(2, ClientBlocklistSettingsDocument{}),
            R"({"revision":2,"rules":[]})");
  // Rules are written in their given order and repeated ones are kept, so the list is not treated
  // as a set.
  EXPECT_EQ(settings_document_text(2, FilenameBlocklistSettingsDocument{{"x", "x", ""}, true}),
            R"({"revision":2,"rules":["x","x",""],"enabled":true})");
  // The values are matched to fields by position. The four numbers differ from one another, so two
  // swapped fields or keys would show up in the text.
  EXPECT_EQ(settings_document_text(3, ListenerSettingsDocument{{}, 10, 30, 4, 60, true, false}),
            R"({"revision":3,"endpoints":[],"maxSessions":10,"loginTimeoutSeconds":30,)"
            R"("maxConnectionsPerIp":4,"maxNewLoginsPerMinute":60,)"
            R"("reconnectCooldownEnabled":true,"listenIpv6":false})");
}

// The channel body leaves keys out and sends `forceEnterRules` last. The answer still has all keys
// in the document's own order, with defaults filled in, such as 1000 for `anonymousUserCap` and 90
// for `channelLogRetentionDays`. `policyRevision` 9 is the document's own value and stays apart
// from the revision 5 passed in.
TEST(SettingsDocuments, EveryKeyInOrder) {
  EXPECT_EQ(
      settings_document_text(
          5, read_settings<ChannelSettingsDocument>(
                 R"({"showOperators":true,"inviteAlias":"inv",)"
                 R"("policyRevision":9,"userChannelMembershipCap":255,)"
                 R"("serverChannelCountCap":65535,"channelMessageByteLimit":512,)"
                 R"("channelCreationEnabled":true,"channelRtfEnabled":false,)"
                 R"("keywordFileAutojoinEnabled":true,)"
                 R"("keywordFileAutojoinPrefix":"#kw","chatFloodEnabled":true,)"
                 R"("chatFloodWindowSeconds":10,"chatFloodSameMessageCount":3,)"
                 R"("chatFloodTotalMessageCount":8,"chatFloodMuteMinutes":5,)"
                 R"("forceEnterRules":[{"channelName":"#a","levels":["user","elite"]}]})")),
      R"({"revision":5,"showOperators":true,"inviteAlias":"inv","policyRevision":9,)"
      R"("userChannelMembershipCap":255,"serverChannelCountCap":65535,)"
      R"("channelMessageByteLimit":512,"channelCreationEnabled":true,)"
      R"("anonymousLeechIdentity":true,"anonymousUserCap":1000,"channelRtfEnabled":false,)"
      R"("prependChannelHash":true,"listallForUsers":false,"keywordFileAutojoinEnabled":true,)"
      R"("keywordFileAutojoinPrefix":"#kw","forceEnterEnabled":false,)"
      R"("forceEnterConfinementEnabled":true,"forceEnterMembershipGateEnabled":false,)"
      R"("forceEnterExcludeFromMembershipGate":false,)"
      R"("forceEnterRules":[{"channelName":"#a","levels":["user","elite"]}],)"
      R"("chatFloodEnabled":true,"chatFloodWindowSeconds":10,"chatFloodSameMessageCount":3,)"
      R"("chatFloodTotalMessageCount":8,"chatFloodMuteMinutes":5,"chatTimestamp":true,)"
      R"("channelLogEnabled":true,"channelLogRetentionDays":90})");

  // Numbers rise from 1 to 6 and the switches alternate, so a field written under its neighbour's
  // key changes the text. Adding a field in the middle of the struct shifts the values after it.
  EXPECT_EQ(settings_document_text(
                4, SearchSettingsDocument{1, true, 2, false, 3, true, 4, false, 5, true, 6}),
            R"({"revision":4,"searchDefaultResults":1,"searchPerOwnerResultCapEnabled":true,)"
            R"("searchPerOwnerResultCap":2,"remoteSearchEnabled":false,)"
            R"("remoteSearchMaxResults":3,"combinedQueryRateLimitEnabled":true,)"
            R"("combinedQueryRateLimit":4,"browseMaxResultsEnabled":false,)"
            R"("browseMaxResults":5,"remoteBrowseMaxResultsEnabled":true,)"
            R"("remoteBrowseMaxResults":6})");
  EXPECT_EQ(settings_document_text(6, ConsoleSettingsDocument{"op", 3}),
            R"({"revision":6,"consoleUsername":"op","consoleSpeed":3})");
  EXPECT_EQ(settings_document_text(6, LoggingSettingsDocument{30, true}),
            R"({"revision":6,"retentionDays":30,"wallopServerBans":true})");
  EXPECT_EQ(settings_document_text(6, ProtocolLanguageDocument{}), R"({"revision":6,"name":""})");
}

TEST(SettingsDocuments, AnswersWithoutRevision) {
  EXPECT_EQ(json_to_text(AdminAccessSettingsResponse{AdminExposure::External, true, false}),
            R"({"exposure":"external","passwordConfigured":true,"restartRequired":false})");
  // `syncBlocks` is sent as null and `maxDirectLinks` is left out; both are written as null, so
  // the answer does not tell the two apart.
  EXPECT_EQ(json_to_text(read_settings<UpdateLinkRuntimeSettingsRequest>(
                R"({"hubMode":true,"syncBans":false,"syncRegistered":true,)"
                R"("acceptRemoteUsers":false,"syncBlocks":null})")),
            R"({"hubMode":true,"syncBans":false,"syncRegistered":true,"acceptRemoteUsers":false,)"
            R"("syncBlocks":null,"maxDirectLinks":null})");
}

TEST(SettingsDocuments, UpdateCheckDefaultEndpointIsReadAsAnythingAndWrittenAsTheBuiltIn) {
  // The object given for `defaultEndpoint` is accepted although it is no text; the document
  // records that something was given.
  const auto given = read_settings<UpdateCheckSettingsDocument>(
      R"({"enabled":true,"endpoint":"https://u.example/api/v1/check","defaultEndpoint":{"x":[1]}})");
  EXPECT_TRUE(given.default_endpoint_given);
  // An explicit null counts as not given, the same as leaving the key out.
  EXPECT_FALSE(read_settings<UpdateCheckSettingsDocument>(
                   R"({"enabled":true,"endpoint":"e","defaultEndpoint":null})")
                   .default_endpoint_given);
  // The sequence form may leave it off the end.
  EXPECT_FALSE(read_settings<UpdateCheckSettingsDocument>(R"([true,"e"])").default_endpoint_given);
  // The object read above does not come back: the key is written with the document's own value,
  // whatever the request held.
  EXPECT_EQ(settings_document_text(2, given),
            R"({"revision":2,"enabled":true,"endpoint":"https://u.example/api/v1/check",)"
            R"("defaultEndpoint":""})");
}

} // namespace
} // namespace kestrum::admin_api
