/*
 * Checks the settings documents that come in families, such as the message of the day, consent,
 * level names and local address, together with the rules for measuring a notice before it is sent.
 * Request bodies are read first, each giving a written document or an exact refusal. Answers are
 * then built from a revision, a document and an optional measured size, joined into one flat
 * object. The last tests cover the measuring itself, the limit check that turns a size into a 400
 * answer, and the error code for each family.
 */
#include "documents/admin_api/family_documents.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/documents/admin_api/request_outcome.hpp"
#include "documents/admin_api/notice_measures.hpp"

namespace kestrum::admin_api {
namespace {

// This is a view of the shared prefix, with the status already in it. A view can't be joined to a
// literal with +, so each use below makes a std::string of it first.
constexpr std::string_view kFamilyDataError = kDocumentUnprocessable;

// Array bodies must give every member, even one that may be null: [true,null] is read and [true]
// is refused. Level names must number exactly six, and the two ways to miss differ: five are a 422
// invalid length at the closing bracket, while a seventh counts as trailing characters and gives a
// 400 at column 46, where that label starts. A path counts from 0, so the sixth label is
// roleDisplayNames[5]. Where a consent body lacks both body and retentionDays, the error names
// only body.
TEST(FamilyDocuments, ReadingRefusals) {
  // Each pair holds what was read and what was expected, in that order. The bodies are all read
  // while the list is being built, before the first comparison.
  const std::vector<std::pair<std::string, std::string>> cases{
      {document_outcome<AnnouncementDocument>(R"([true,7,3,"s","b"])"),
       R"(ok {"enabled":true,"intervalDays":7,"maxDeliveries":3,"sender":"s","body":"b"})"},
      {document_outcome<AnnouncementDocument>(R"([true,7,3,"s"])"),
       std::string(kFamilyDataError) +
           "invalid length 4, expected struct AnnouncementDocument with 5 elements at line 1 "
           "column 14"},
      {document_outcome<AnnouncementDocument>(
           R"({"enabled":true,"intervalDays":65536,"maxDeliveries":1,"sender":"","body":""})"),
       std::string(kFamilyDataError) +
           "intervalDays: invalid value: integer `65536`, expected u16 at line 1 column 36"},
      {document_outcome<ConsentSettings>(R"({"enabled":true,"acceptPhrases":["x"]})"),
       std::string(kFamilyDataError) +
           "acceptPhrases: unknown field `acceptPhrases`, expected one of `enabled`, `body`, "
           "`acceptPhrase`, `chatBlock`, `transferBlock`, `mistypeBanEnabled`, "
           "`mistypeBanAttempts`, `mistypeBanHours`, `retentionDays` at line 1 column 31"},
      {document_outcome<ConsentSettings>(R"({"enabled":true,"acceptPhrase":"ok","chatBlock":true,)"
                                         R"("transferBlock":true,"mistypeBanEnabled":true,)"
                                         R"("mistypeBanAttempts":3,"mistypeBanHours":1})"),
       std::string(kFamilyDataError) + "missing field `body` at line 1 column 142"},
      {document_outcome<MotdDocument>(R"({"body":null})"),
       std::string(kFamilyDataError) +
           "body: invalid type: null, expected a string at line 1 column 12"},
      {document_outcome<LevelNamesDocument>(R"({"roleDisplayNames":["a","b","c","d","e","f"]})"),
       R"(ok {"roleDisplayNames":["a","b","c","d","e","f"]})"},
      {document_outcome<LevelNamesDocument>(R"({"roleDisplayNames":["a","b","c","d","e"]})"),
       std::string(kFamilyDataError) +
           "roleDisplayNames: invalid length 5, expected an array of length 6 at line 1 column 41"},
      {document_outcome<LevelNamesDocument>(
           R"({"roleDisplayNames":["a","b","c","d","e","f","g"]})"),
       "400 Failed to parse the request body as JSON: roleDisplayNames: trailing characters at "
       "line 1 column 46"},
      {document_outcome<LevelNamesDocument>(R"({"roleDisplayNames":["a","b","c","d","e",null]})"),
       std::string(kFamilyDataError) +
           "roleDisplayNames[5]: invalid type: null, expected a string at line "
           "1 column 45"},
      {document_outcome<Local2GlobalDocument>(R"([true,null])"),
       R"(ok {"moderatorOnly":true,"externalAddress":null})"},
      {document_outcome<Local2GlobalDocument>(R"([true])"),
       std::string(kFamilyDataError) +
           "invalid length 1, expected struct Local2GlobalDocument with 2 elements at line 1 "
           "column 6"},
      {document_outcome<Local2GlobalDocument>(R"({"externalAddress":"203.0.113.9"})"),
       std::string(kFamilyDataError) + "missing field `moderatorOnly` at line 1 column 33"},
      {document_outcome<Local2GlobalDocument>(
           R"({"moderatorOnly":false,"externalAddress":"203.0.113.9"})"),
       R"(ok {"moderatorOnly":false,"externalAddress":"203.0.113.9"})"},
      {document_outcome<Local2GlobalDocument>(
           R"({"moderatorOnly":false,"externalAddress":"1.2.256.4"})"),
       std::string(kFamilyDataError) +
           "externalAddress: invalid value: string \"1.2.256.4\", expected IPv4 address "
           "at line 1 column 52"},
      {document_outcome<Local2GlobalDocument>(R"({"moderatorOnly":false,"externalAddress":"1.2.3"})"),
       std::string(kFamilyDataError) +
           "externalAddress: invalid value: string \"1.2.3\", expected IPv4 address "
           "at line 1 column 48"},
      {document_outcome<Local2GlobalDocument>(R"({"moderatorOnly":false,"externalAddress":"gateway"})"),
       std::string(kFamilyDataError) +
           "externalAddress: invalid value: string \"gateway\", expected IPv4 address "
           "at line 1 column 50"},
      {document_outcome<Local2GlobalDocument>(R"({"moderatorOnly":false,"externalAddress":5})"),
       std::string(kFamilyDataError) +
           "externalAddress: invalid type: integer `5`, expected IPv4 address "
           "at line 1 column 42"},
      {document_outcome<OpenNapTlsDocument>(R"({"enabled":1})"),
       std::string(kFamilyDataError) +
           "enabled: invalid type: integer `1`, expected a boolean at line 1 "
           "column 12"},
      {document_outcome<ServerNameDocument>(R"({"serverName":"a"})"),
       std::string(kFamilyDataError) + "missing field `displayName` at line 1 column 18"},
      {document_outcome<LoginNoticeDocument>(R"({"enabled":false,"sender":"","body":""})"),
       R"(ok {"enabled":false,"sender":"","body":""})"},
      // An answer sent back: its measured size is taken back without effect, and it is
      // no key an unknown key's error names.
      {document_outcome<MotdDocument>(R"({"body":"hi","sentPayload":{"size":2,"limit":8192}})"),
       R"(ok {"body":"hi"})"},
      {document_outcome<MotdDocument>(R"({"body":"","x":1})"),
       std::string(kFamilyDataError) + "x: unknown field `x`, expected `body` at line 1 column 14"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports each failing body. The pair
  // has no label; the printed texts tell which one it was.
  for (const auto& [actual, expected] : cases) {
    EXPECT_EQ(actual, expected);
  }
}

// The revision comes first, the document's own keys follow without nesting, and sentPayload closes
// the object. With no measured size the key is left out, not written as null.
TEST(FamilyDocuments, AnswersCarrySentPayloadOnlyWhenMeasured) {
  const MotdDocument motd{"hello"};
  EXPECT_EQ(family_document_text(3, motd, SentPayload{5, 4096}),
            R"({"revision":3,"body":"hello","sentPayload":{"size":5,"limit":4096}})");
  EXPECT_EQ(family_document_text(3, motd, std::nullopt), R"({"revision":3,"body":"hello"})");
  // A read shows what is stored, even a text over the limit.
  EXPECT_EQ(family_document_text(3, motd, sent_payload(5000, 4096)),
            R"({"revision":3,"body":"hello","sentPayload":{"size":5000,"limit":4096}})");
  // A default document says that moderators are not the only ones and has no address, which is
  // written as null.
  EXPECT_EQ(family_document_text(1, Local2GlobalDocument{}, std::nullopt),
            R"({"revision":1,"moderatorOnly":false,"externalAddress":null})");
  // The address is held as four numbers and written as dotted text, the same form the reader
  // takes.
  EXPECT_EQ(
      family_document_text(1, Local2GlobalDocument{true, Ipv4Octets{10, 0, 0, 1}}, std::nullopt),
      R"({"revision":1,"moderatorOnly":true,"externalAddress":"10.0.0.1"})");
  // The labels depend on position, so this fixes both the default words and the order of the six
  // levels.
  EXPECT_EQ(family_document_text(
                2,
                LevelNamesDocument{RoleDisplayNames::from_labels(RoleDisplayNames::kDefaultLabels)},
                std::nullopt),
            R"({"revision":2,"roleDisplayNames":["Leech","User","Moderator","Admin","Elite",)"
            R"("Console"]})");
  // The inner group holds the switches and numbers, and the body and phrase come after it, but the
  // text puts those two right behind enabled. The flags true, true, false, true are enabled,
  // chatBlock, transferBlock and mistypeBanEnabled in turn. The {phrase} mark is written back as
  // stored; it is filled in only for measuring.
  EXPECT_EQ(family_document_text(
                9, ConsentSettings{{true, true, false, true, 9, 24, 7}, "type {phrase}", "yes"},
                SentPayload{20, 2048}),
            R"({"revision":9,"enabled":true,"body":"type {phrase}","acceptPhrase":"yes",)"
            R"("chatBlock":true,"transferBlock":false,"mistypeBanEnabled":true,)"
            R"("mistypeBanAttempts":9,"mistypeBanHours":24,"retentionDays":7,)"
            R"("sentPayload":{"size":20,"limit":2048}})");
  EXPECT_EQ(
      family_document_text(4, AnnouncementDocument{true, 1, 2, "op", "a\"/\x1f"}, std::nullopt),
      R"({"revision":4,"enabled":true,"intervalDays":1,"maxDeliveries":2,"sender":"op",)"
      R"("body":"a\"/\u001f"})");
  EXPECT_EQ(family_document_text(4, ServerNameDocument{"nap.example", "Nap"}, std::nullopt),
            R"({"revision":4,"serverName":"nap.example","displayName":"Nap"})");
  EXPECT_EQ(
      family_document_text(4, LoginNoticeDocument{true, "s", "b"}, SentPayload{3, 10}),
      R"({"revision":4,"enabled":true,"sender":"s","body":"b","sentPayload":{"size":3,"limit":10}})");
}

// The size covers the sender, one space and the text, so "ab" adds 3 bytes to each row and an
// empty text still measures 3. Both kinds of lone line break count as two bytes: "c\nd" becomes
// four bytes, 7 in all. The two Japanese characters take 6 bytes in UTF-8 and 4 in CP932, and the
// larger gives 3 + 6 = 9. A character that CP932 lacks is measured by its UTF-8 length, 3 + 4 = 7.
TEST(NoticeMeasures, NoticePayloadIsTheLargerEncoding) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> cases{
      {"cd", 5},                       // "ab cd" in both encodings
      {"c\nd", 7},                     // a lone LF goes as CR LF
      {"c\r\nd", 7},                   // CR LF stays two bytes
      {"c\rd", 7},                     // so does a lone CR
      {"\xE6\x97\xA5\xE6\x9C\xAC", 9}, // two Japanese characters: 6 UTF-8 bytes against 4
      {"\xF0\x9F\x98\x80", 7},         // outside CP932: the UTF-8 length alone
      {"", 3},
  };
  for (const auto& [text, expected] : cases) {
    // The text is added to the failure message, since the sizes alone would not tell the rows
    // apart: four of them expect 7.
    EXPECT_EQ(measure_notice_payload("ab", text), expected) << text;
  }
}

TEST(NoticeMeasures, Consent) {
  // Each {phrase} is replaced before measuring, not just the first. The text becomes "say ok or
  // ok", 12 bytes, and "ab" with its space brings it to 15.
  EXPECT_EQ(measure_consent_notice(true, "say {phrase} or {phrase}", "ok", "ab"), 15u);
  // A disabled notice has no size at all, which is not the same as size 0.
  EXPECT_EQ(measure_consent_notice(false, "say {phrase}", "ok", "ab"), std::nullopt);
  // The check for a blank text comes after the replacement: with a space as the phrase nothing but
  // white space is left, so there is nothing to measure, although the stored body looks filled.
  EXPECT_EQ(measure_consent_notice(true, " {phrase}\n", " ", "ab"), std::nullopt);
  EXPECT_EQ(measure_consent_notice(true, "", "ok", "ab"), std::nullopt);
}

TEST(NoticeMeasures, SizeCheckAndUnavailableCodes) {
  // The limit is inclusive: 4096 of 4096 passes and 4097 is refused. A missing size passes even a
  // limit of 0, so a notice that isn't measured is not blocked by this check.
  EXPECT_EQ(check_notice_payload_size(4096, 4096), std::nullopt);
  EXPECT_EQ(check_notice_payload_size(std::nullopt, 0), std::nullopt);
  // The answer repeats both the limit and the measured size, so a caller can say by how much the
  // text is too long.
  EXPECT_EQ(check_notice_payload_size(4097, 4096),
            (JsonAnswer{400, R"({"error":"payload_too_large","limit":4096,"size":4097})"}));

  // The codes are listed in full because they don't follow from one pattern: the one for level
  // names lacks the word "settings" that the others have. The table has to be extended by hand for
  // a new family.
  const std::vector<std::pair<SettingsFamily, std::string_view>> families{
      {SettingsFamily::LevelNames, "level_names_unavailable"},
      {SettingsFamily::OpenNapTls, "open_nap_tls_settings_unavailable"},
      {SettingsFamily::ServerName, "server_name_settings_unavailable"},
      {SettingsFamily::LoginNotice, "login_notice_settings_unavailable"},
      {SettingsFamily::Announcement, "announcement_settings_unavailable"},
      {SettingsFamily::Local2Global, "local2global_settings_unavailable"},
      {SettingsFamily::Motd, "motd_settings_unavailable"},
      {SettingsFamily::Consent, "consent_settings_unavailable"},
      {SettingsFamily::VwbBackup, "vwb_backup_settings_unavailable"},
  };
  for (const auto& [family, code] : families) {
    EXPECT_EQ(family_unavailable_code(family), code);
  }
}

} // namespace
} // namespace kestrum::admin_api
