/*
 * Pins the JSON text of a restart request and of the import report. A request is read from text,
 * compared as a value and written back, which fixes key order, number form and which loose
 * spellings the reader accepts. Fingerprints and prepared passwords are also read on their own,
 * since they are nested in the request and have strict shapes. The report is written one way, and
 * its cases show when a section or a field is left out.
 */
#include "import/plan/vantrel_restart_request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "import/review/vantrel_import_report.hpp"

namespace kestrum {
namespace {

// The smallest fingerprint with its six keys, in the order the writer uses, so it can also be
// pasted into expected output.
constexpr std::string_view kEmptyFingerprint =
    R"({"settings":[],"users":[],"notImportedUsers":[],"bans":[],"channels":[],"links":[]})";

// Splices raw JSON fragments into a request, which lets a test inject malformed parts. The extra
// text lands directly after the targets value, so a non-empty one must begin with a comma. There
// is no "channels" key by default.
std::string request_text(std::string_view targets, std::string_view extra = {},
                         std::string_view by_line = "{}", std::string_view version = "3") {
  return std::string(R"({"version":)") + std::string(version) + R"(,"targets":)" + std::string(targets) +
         std::string(extra) + R"(,"files":{},"passwords":{"by_line":)" + std::string(by_line) +
         R"(},"confirmed":)" + std::string(kEmptyFingerprint) + R"(,"actor":"admin"})";
}

TEST(VantrelRestartRequest, TargetsCollapseIntoWordOrderAndAbsentChannelsAreNull) {
  // Targets are held in a set, so the second "users" disappears and the input order is lost. A
  // target may also be written as an object whose value is null, as with bans.
  const auto request = restart_request_from_json_text(request_text(R"(["users","settings","users",{"bans":null}])"));
  ASSERT_TRUE(request.has_value()) << error_text(request.error());
  EXPECT_EQ(request->targets, (std::set<ImportTarget>{ImportTarget::Settings, ImportTarget::Users, ImportTarget::Bans}));
  EXPECT_FALSE(request->channels.has_value());
  EXPECT_EQ(restart_request_to_json_text(*request),
            std::string(R"({"version":3,"targets":["settings","users","bans"],"channels":null,"files":{},)") +
                R"("passwords":{"by_line":{}},"confirmed":)" + std::string(kEmptyFingerprint) + R"(,"actor":"admin"})");

  const auto links_bans = restart_request_from_json_text(request_text(R"(["links","bans"])"));
  ASSERT_TRUE(links_bans.has_value());
  EXPECT_NE(restart_request_to_json_text(*links_bans).find(R"("targets":["bans","links"])"), std::string::npos);

  // The object spelling is accepted with null alone, so a value of 1 is refused. An unknown word
  // fails the whole request and is not skipped.
  EXPECT_FALSE(restart_request_from_json_text(request_text(R"([{"users":1}])")).has_value());
  EXPECT_FALSE(restart_request_from_json_text(request_text(R"(["everything"])")).has_value());
}

TEST(VantrelRestartRequest, RoundTripsFilesPasswordsAndChannels) {
  // The containers are filled out of order on purpose, to show that the output order does not
  // depend on insertion. The version is left untouched and must default to 3.
  RestartRequest request;
  request.targets = {ImportTarget::Channels, ImportTarget::Users};
  request.channels = std::set<std::string>{"#b", "#a"};
  request.files = {{"motd", {72, 105}}, {"chmotd.1", {0, 255}}};
  // Line keys are numbers in memory and strings in JSON. They are written in numeric order, 3
  // before 12; sorting them as text would put "12" first and break the expected string.
  request.passwords.by_line = {{12, {"00ff", "$argon2id$x"}}, {3, {"ab", "$argon2id$y"}}};
  request.confirmed.users = {{"alice", 1}};
  request.confirmed.not_imported_users = {4};
  request.actor = "root";
  const auto text = restart_request_to_json_text(request);
  EXPECT_EQ(text,
            R"({"version":3,"targets":["users","channels"],"channels":["#a","#b"],)"
            R"("files":{"chmotd.1":[0,255],"motd":[72,105]},)"
            R"("passwords":{"by_line":{"3":{"stored":"ab","hash":"$argon2id$y"},"12":{"stored":"00ff","hash":"$argon2id$x"}}},)"
            R"("confirmed":{"settings":[],"users":[["alice",1]],"notImportedUsers":[4],"bans":[],"channels":[],"links":[]},)"
            R"("actor":"root"})");
  // Trailing JSON whitespace is harmless, but any other text after the document, such as the "x"
  // below, makes the read fail.
  const auto read = restart_request_from_json_text(text + " \r\n\t");
  ASSERT_TRUE(read.has_value()) << error_text(read.error());
  EXPECT_EQ(*read, request);
  EXPECT_FALSE(restart_request_from_json_text(text + " x").has_value());
}

TEST(VantrelRestartRequest, RefusesBadLineKeysPairsAndUnknownKeys) {
  const auto later = restart_request_from_json_text(request_text(
      R"(["users"])", {}, R"({"7":{"stored":"a","hash":"h1"},"7":{"stored":"b","hash":"h2"}})"));
  ASSERT_TRUE(later.has_value()) << error_text(later.error());
  EXPECT_EQ(later->passwords.by_line.at(7).hash, "h2");
  // Keys must be plain unsigned decimals. Leading zeros are refused as well, so one line number
  // cannot be spelled in two ways.
  for (const auto* by_line : {R"({"007":{"stored":"a","hash":"h"}})", R"({"-1":{"stored":"a","hash":"h"}})",
                              R"({"x":{"stored":"a","hash":"h"}})"}) {
    EXPECT_FALSE(restart_request_from_json_text(request_text(R"(["users"])", {}, by_line)).has_value()) << by_line;
  }
  // A user entry is exactly a name and a level that fits in 8 bits: three elements, one element
  // and the level 256 all fail. The last case shows that an unknown key is refused too.
  const std::string_view bad_fingerprints[] = {
      R"({"settings":[],"users":[["a",1,2]],"notImportedUsers":[],"bans":[],"channels":[],"links":[]})",
      R"({"settings":[],"users":[["a",256]],"notImportedUsers":[],"bans":[],"channels":[],"links":[]})",
      R"({"settings":[],"users":[["a"]],"notImportedUsers":[],"bans":[],"channels":[],"links":[]})",
      R"({"settings":[],"users":[],"notImportedUsers":[],"bans":[],"channels":[],"links":[],"extra":1})",
  };
  for (const auto fingerprint : bad_fingerprints) {
    EXPECT_FALSE(json_from_text<Fingerprint>(fingerprint).has_value()) << fingerprint;
  }
  // The array form holds the values in key order.
  const auto array_form = json_from_text<Fingerprint>(R"([["s"],[["bob",2]],[9],[],[],["l"]])");
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->users, (std::vector<FingerprintUser>{{"bob", 2}}));
  const auto short_form = json_from_text<PreparedPassword>(R"(["a"])");
  ASSERT_FALSE(short_form.has_value());
  // Just the start of the message is compared, so text after it may vary.
  EXPECT_TRUE(error_text(short_form.error())
                  .starts_with("invalid length 1, expected struct PreparedPassword with 2 elements"))
      << error_text(short_form.error());
  // Version 2 reads; refusing it is the apply step's.
  const auto old = restart_request_from_json_text(request_text(R"(["users"])", {}, "{}", "2"));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->version, 2u);
}

TEST(VantrelImportReportDocument, LeavesOutSectionsTheSelectionLacks) {
  VantrelImportReport users_only;
  users_only.targets = {ImportTarget::Users};
  // The first member is empty and leaves no key in the output, whereas the missing name inside
  // notImported is written as null. "claimable" is not set here and is written as 0.
  users_only.users = UsersImportSummary{std::nullopt, 2, 2, {}, {{5, std::nullopt, "invalid-number"}}, {"bob"}, 1};
  EXPECT_EQ(to_json_value(users_only).to_json_text(),
            R"({"restartRequired":false,"targets":["users"],"users":{"added":2,"claimable":0,"clearedLeechActivity":1,)"
            R"("imported":2,"notImported":[{"line":5,"name":null,"reason":"invalid-number"}],"overwritten":[],)"
            R"("passwordReissue":["bob"]}})");
  VantrelImportReport full;
  // Report targets keep the order given, links before bans, unlike the sorted set in a request.
  // The channels section is written although no target names it, so a section appears because its
  // summary is set. An empty skipped count drops its key, as the links section shows.
  full.targets = {ImportTarget::Links, ImportTarget::Bans};
  full.restart_required = true;
  full.bans = RecordsImportSummary{1, 1, {"a!*"}, 3};
  full.links = RecordsImportSummary{0, 0, {}, std::nullopt};
  full.channels = ChannelsImportSummary{"vantrel", 1, 0, {"#a"}, {"chmotd.x"}};
  EXPECT_EQ(to_json_value(full).to_json_text(),
            R"({"bans":{"added":1,"imported":1,"overwritten":["a!*"],"skipped":3},)"
            R"("channels":{"added":0,"imported":1,"layout":"vantrel","overwritten":["#a"],"unusedMotdFiles":["chmotd.x"]},)"
            R"("links":{"added":0,"imported":0,"overwritten":[]},"restartRequired":true,"targets":["links","bans"]})");
  // Keys are written alphabetically, not in member order: the 10 is the member limit and the 1 is
  // the level.
  EXPECT_EQ(to_json_value(ScannedChannel{"#a", "t", 10, 1}).to_json_text(),
            R"({"level":1,"memberLimit":10,"name":"#a","topic":"t"})");
}

} // namespace
} // namespace kestrum
