/*
 * Checks the bodies, the query string and the answers used for console actions: private messages,
 * channel membership and speech, member lists, user lookups and file browsing. Bodies go through
 * document_outcome, which yields the written document or the refusal as one string, while the
 * query test looks into the result itself. The answer tests build documents in code and compare
 * the exact text, with most weight on which keys disappear when a value is absent and which are
 * written as null.
 */
#include "documents/admin_api/console_documents.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/documents/admin_api/request_outcome.hpp"
#include "documents/admin_api/query_documents.hpp"

namespace kestrum::admin_api {
namespace {

// A key the document doesn't know is skipped without being looked at: "html" appears twice here,
// once with a nested value, and neither is an error. Known keys get no such leniency, so a
// repeated "channel" is refused at the end of its second key, column 25.
TEST(ConsoleDocuments, BodiesSkipOtherKeys) {
  const std::string unprocessable =
      "422 Failed to deserialize the JSON body into the target type: ";
  EXPECT_EQ(document_outcome<PrivateMessageBody>(
                R"({"target":"bob","html":"<b>x</b>","text":"hi","html":[{}]})"),
            R"(ok {"target":"bob","text":"hi"})");
  EXPECT_EQ(document_outcome<PrivateMessageBody>(R"({"target":"bob"})"),
            unprocessable + "missing field `text` at line 1 column 16");
  EXPECT_EQ(document_outcome<TargetBody>(R"({"target":"bob"})"), R"(ok {"target":"bob"})");
  EXPECT_EQ(document_outcome<MembershipBody>(R"({"channel":"#a","channel":"#b"})"),
            unprocessable + "duplicate field `channel` at line 1 column 25");
  EXPECT_EQ(document_outcome<MembershipBody>(R"({"channel":null})"),
            unprocessable + "channel: invalid type: null, expected a string at line 1 column 15");
  // An array is read by position, in the order of the members. It has to be complete: one element
  // where two are expected is an invalid length, reported at the closing bracket.
  EXPECT_EQ(document_outcome<SpeakBody>(R"(["#a","hello"])"),
            R"(ok {"channel":"#a","text":"hello"})");
  EXPECT_EQ(document_outcome<SpeakBody>(R"(["#a"])"),
            unprocessable +
                "invalid length 1, expected struct SpeakBody with 2 elements at line 1 column 6");
}

TEST(ConsoleDocuments, MemberListQuery) {
  // Percent escapes are decoded to bytes and read as UTF-8: %23 becomes "#" and the pair %C3%BC
  // becomes "ü". The unrelated page key is passed over.
  EXPECT_EQ(read_query_string<ChannelMembersQuery>("page=2&channel=%23m%C3%BCsic")->channel,
            "#müsic");
  // Query errors carry no line or column, unlike those for JSON bodies. The text is compared
  // without a status because it is taken straight from the error.
  EXPECT_EQ(read_query_string<ChannelMembersQuery>("channel=a&channel=b").error().text,
            "Failed to deserialize query string: duplicate field `channel`");
}

TEST(ConsoleDocuments, Answers) {
  EXPECT_EQ(json_to_text(ConsoleChannelsDocument{}), R"({"channels":[]})");
  // The second member has zero files and zero speed, and both keys are still written: zero is a
  // value here, not an absence.
  EXPECT_EQ(json_to_text(ConsoleMembersDocument{"#b", {{"amy", 12, 255}, {"bo", 0, 0}}}),
            R"({"channel":"#b","members":[{"username":"amy","sharedFiles":12,"linkSpeed":255},)"
            R"({"username":"bo","sharedFiles":0,"linkSpeed":0}]})");

  // An offline user: the three keys and lastSeen, nothing else.
  WhoisDocument offline;
  // Members left unset after default construction are omitted from the text, so this test assigns
  // just what an offline answer shows. The online flag is not set either, yet it is written as
  // false.
  offline.name = "amy";
  offline.level = "User";
  offline.last_seen = 1'700'000'000;
  EXPECT_EQ(json_to_text(offline),
            R"({"online":false,"name":"amy","level":"User","lastSeen":1700000000})");

  // An online user on two terminals, without a readable link speed; one terminal's
  // address is unknown.
  WhoisDocument online;
  // The link speed is deliberately not assigned, and its key must then be missing from the
  // expected text. Downloads is assigned 0 and must appear, which separates "unset" from "zero".
  online.online = true;
  online.name = "bo";
  online.level = "Moderator";
  online.online_seconds = 60;
  online.channels = "#a #b";
  online.status = "Active";
  online.shared = 3;
  online.downloads = 0;
  online.uploads = 1;
  online.software = "client 1.0";
  online.total_downloads = 4;
  online.total_uploads = 5;
  online.ip = "192.0.2.1";
  // These two ports are texts and are written in quotes, while the ports of a terminal are
  // numbers. Both forms occur in the same answer.
  online.connecting_port = "6699";
  online.data_port = "0";
  online.server = "hub";
  // The second terminal has no address, so its object starts at connectingPort; the key is left
  // out, not set to null.
  online.terminals = {{"192.0.2.1", 50000, 6699, "client 1.0", 10},
                      {std::nullopt, 50001, 0, "client 2.0", 20}};
  EXPECT_EQ(json_to_text(online),
            R"({"online":true,"name":"bo","level":"Moderator","onlineSeconds":60,)"
            R"("channels":"#a #b","status":"Active","shared":3,"downloads":0,"uploads":1,)"
            R"("software":"client 1.0","totalDownloads":4,"totalUploads":5,"ip":"192.0.2.1",)"
            R"("connectingPort":"6699","dataPort":"0","server":"hub","terminals":[)"
            R"({"ip":"192.0.2.1","connectingPort":50000,"dataPort":6699,)"
            R"("software":"client 1.0","loginAt":10},)"
            R"({"connectingPort":50001,"dataPort":0,"software":"client 2.0","loginAt":20}]})");

  // Here the absent message is written as null, the opposite of the lookup answer above. The two
  // documents follow different rules and can't share one treatment of absent values.
  const std::string nothing_shared = R"({"complete":true,"files":[],"message":null})";
  EXPECT_EQ(json_to_text(BrowseDocument{true, {}, std::nullopt}), nothing_shared);
  // The file entry is filled by position: bitrate, filename, frequency, seconds, size. Those keys
  // are in alphabetical order, as are complete, files and message, which is what lets the generic
  // route give the same text: a JsonValue object puts its keys in order, as the import job details
  // show with bans before users. A new key out of that order would make the two texts differ.
  const BrowseDocument early{false, {{128, "a.mp3", 44100, 200, 4000000}}, "busy"};
  const std::string early_text =
      R"({"complete":false,"files":[{"bitrate":128,"filename":"a.mp3","frequency":44100,)"
      R"("seconds":200,"size":4000000}],"message":"busy"})";
  EXPECT_EQ(json_to_text(early), early_text);
  // Assembled as generic objects, the route's way: the same text.
  EXPECT_EQ(json_to_value(early).to_json_text(), early_text);
}

} // namespace
} // namespace kestrum::admin_api
