// The request documents of the management routes: what each reads, defaults, skips and
// refuses, as the request-body reader answers.

#include "documents/admin_api/management_documents.hpp"

#include <string>

#include <gtest/gtest.h>

#include "documents/admin_api/query_documents.hpp"
#include "server/documents/admin_api/request_outcome.hpp"

namespace kestrum::admin_api {
namespace {

class ManagementDocumentsTest : public ::testing::TestWithParam<DocumentBodyCase> {};

TEST_P(ManagementDocumentsTest, Reads) {
  const DocumentBodyCase& c = GetParam();
  EXPECT_EQ(c.read(c.body), c.expected);
}

const std::string kBad = std::string(kDocumentUnprocessable);

INSTANTIATE_TEST_SUITE_P(
    Bodies, ManagementDocumentsTest,
    ::testing::Values(
        // Channels: the three flags default to false and the member limit to none,
        // in either form; the level is one of five words.
        document_row<RegisteredChannelDocument>(
            "ChannelFourKeys", R"({"name":"#a","topic":"t","private":false,"minLevel":"user"})",
            R"(ok {"name":"#a","topic":"t","private":false,"minLevel":"user","memberLimit":null,)"
            R"("anonymous":false,"moderated":false,"topicChangeable":false})"),
        document_row<RegisteredChannelDocument>(
            "ChannelArray", R"(["#a","t",true,"elite"])",
            R"(ok {"name":"#a","topic":"t","private":true,"minLevel":"elite","memberLimit":null,)"
            R"("anonymous":false,"moderated":false,"topicChangeable":false})"),
        document_row<RegisteredChannelDocument>(
            "ChannelLevelWord", R"({"name":"#a","topic":"t","private":false,"minLevel":"Admin"})",
            kBad + "minLevel: unknown variant `Admin`, expected one of `leech`, `user`, "
                   "`moderator`, `admin`, `elite` at line 1 column 59"),
        document_row<RegisteredChannelDocument>(
            "ChannelNullFlag",
            R"({"name":"#a","topic":"t","private":false,"minLevel":"user","anonymous":null})",
            kBad + "anonymous: invalid type: null, expected a boolean at line 1 column 75"),
        document_row<RegisteredChannelDocument>(
            "ChannelLimitWidth",
            R"({"name":"#a","topic":"t","private":false,"minLevel":"user","memberLimit":70000})",
            kBad + "memberLimit: invalid value: integer `70000`, expected u16 at line 1 column 78"),
        // Accounts: an unknown key with any value is skipped by the creation, refused by
        // the online action; the password is never written back.
        document_row<CreateRegisteredUserDocument>(
            "CreateSkips", R"({"username":"amy","password":"pw","level":1,"email":{"a":[1]}})",
            R"(ok {"username":"amy","level":1})"),
        document_row<RegisteredUserLevelDocument>("LevelNine", R"({"level":9})",
                                                  R"(ok {"level":9})"),
        document_row<RegisteredUserLevelDocument>(
            "LevelWidth", R"({"level":256})",
            kBad + "level: invalid value: integer `256`, expected u8 at line 1 column 12"),
        document_row<OnlineUserActionDocument>(
            "OnlineSetLevelWithoutLevel", R"({"action":"setLevel","names":["a","b"]})",
            R"(ok {"action":"setLevel","names":["a","b"],"level":null,"reason":null})"),
        document_row<OnlineUserActionDocument>(
            "OnlineShortArray", R"(["nuke",["a"]])",
            R"(ok {"action":"nuke","names":["a"],"level":null,"reason":null})"),
        document_row<OnlineUserActionDocument>(
            "OnlineUnknownWord", R"({"action":"kick","names":[]})",
            kBad + "action: unknown variant `kick`, expected one of `disconnect`, "
                   "`toggleMuzzle`, `toggleCloak`, `idBan`, `ipBan`, `setLevel`, `nuke`, "
                   "`register` at line 1 column 16"),
        document_row<OnlineUserActionDocument>(
            "OnlineNamesAsText", R"({"action":"nuke","names":"a"})",
            kBad + "names: invalid type: string \"a\", expected a sequence at line 1 column 28"),
        document_row<OnlineUserActionDocument>(
            "OnlineRefusesOtherKeys", R"({"action":"nuke","names":[],"email":{}})",
            kBad + "email: unknown field `email`, expected one of `action`, `names`, `level`, "
                   "`reason` at line 1 column 35"),
        // Registered actions: the ids in any of the four forms, repeats kept, written
        // back hyphenated; a bad id names its position.
        document_row<RegisteredUserActionDocument>(
            "RegisteredIdForms",
            R"({"action":"delete","ids":["67E5504410B1426F9247BB680E5FE0C8",)"
            R"("{67e55044-10b1-426f-9247-bb680e5fe0c8}",)"
            R"("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"]})",
            R"(ok {"action":"delete","ids":["67e55044-10b1-426f-9247-bb680e5fe0c8",)"
            R"("67e55044-10b1-426f-9247-bb680e5fe0c8","67e55044-10b1-426f-9247-bb680e5fe0c8"],)"
            R"("level":null,"reason":null})"),
        document_row<RegisteredUserActionDocument>(
            "RegisteredBadId", R"({"action":"delete","ids":["67e55044-10b1-426f"]})",
            kBad + "ids[0]: UUID parsing failed: invalid group count: expected 5, found 3 at "
                   "line 1 column 46"),
        document_row<RegisteredUserActionDocument>(
            "RegisteredNothing", R"({})", kBad + "missing field `action` at line 1 column 2"),
        document_row<RegisteredUserActionDocument>(
            "RegisteredLevelFraction", R"({"action":"setLevel","ids":[],"level":5.0})",
            kBad + "level: invalid type: floating point `5.0`, expected u8 at line 1 column 41"),
        // Bans: the reason defaults to "" and refuses null; the unban skips what the add
        // refuses.
        document_row<AddBanDocument>(
            "AddBanName", R"({"username":"amy"})",
            R"(ok {"username":"amy","ipAddress":null,"durationSecs":null,"reason":""})"),
        document_row<AddBanDocument>(
            "AddBanNegative", R"({"username":"amy","durationSecs":-1})",
            kBad + "durationSecs: invalid value: integer `-1`, expected u64 at line 1 column 35"),
        document_row<AddBanDocument>(
            "AddBanNullReason", R"({"username":"amy","reason":null})",
            kBad + "reason: invalid type: null, expected a string at line 1 column 31"),
        document_row<AddBanDocument>(
            "AddBanRefusesNote", R"({"username":"amy","note":[{}]})",
            kBad + "note: unknown field `note`, expected one of `username`, `ipAddress`, "
                   "`durationSecs`, `reason` at line 1 column 24"),
        document_row<UnbanDocument>("UnbanSkipsNote", R"({"username":null,"note":[{"a":1}]})",
                                    R"(ok {"username":null,"ipAddress":null,"reason":""})"),
        document_row<ChannelMotdDocument>("MotdEmpty", R"({"motd":""})", R"(ok {"motd":""})"),
        document_row<ChannelMotdDocument>("MotdMissing", R"({})",
                                          kBad + "missing field `motd` at line 1 column 2"),
        document_row<DisconnectLinkedServerDocument>(
            "DisconnectPortWidth", R"({"hostname":"peer","port":70000})",
            kBad + "port: invalid value: integer `70000`, expected u16 at line 1 column 31"),
        document_row<DisconnectLinkedServerDocument>(
            "DisconnectPortText", R"({"hostname":"peer","port":"1"})",
            kBad + "port: invalid type: string \"1\", expected u16 at line 1 column 29"),
        document_row<DisconnectLinkedServerDocument>("DisconnectPortZero",
                                                     R"({"hostname":"peer","port":0})",
                                                     R"(ok {"hostname":"peer","port":0})")),
    [](const ::testing::TestParamInfo<DocumentBodyCase>& row_info) { return row_info.param.name; });

// The list query of the five list routes.
TEST(ManagementListQueryDocument, ReadsPairs) {
  const auto read = read_query_string<ListPageQuery>("limit=500&local=false&other=1&cursor=");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->limit, 500);
  EXPECT_EQ(read->local, false);
  EXPECT_EQ(read->cursor, "");
  EXPECT_EQ(read_query_string<ListPageQuery>("limit=abc").error().text,
            "Failed to deserialize query string: limit: invalid digit found in string");
  EXPECT_EQ(read_query_string<ListPageQuery>("limit=70000").error().text,
            "Failed to deserialize query string: limit: number too large to fit in target type");
  EXPECT_EQ(read_query_string<ListPageQuery>("sort=name&sort=level").error().text,
            "Failed to deserialize query string: duplicate field `sort`");
  EXPECT_EQ(read_query_string<ListPageQuery>("local=").error().text,
            "Failed to deserialize query string: local: provided string was not `true` or "
            "`false`");
}

} // namespace
} // namespace kestrum::admin_api
