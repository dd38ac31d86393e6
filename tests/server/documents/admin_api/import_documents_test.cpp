/*
 * Checks the documents for importing old data, for point balances and their settings, and for
 * dynamic DNS accounts and hosts. Request bodies go through document_outcome, or through
 * read_request_body where the test needs the document itself. The import job is the least regular
 * one: a single struct holds the members of all its states, and the current state decides which
 * keys are written and which are accepted. The settings test reads a body and writes it again with
 * a revision in front, which has to leave the rest of the text unchanged.
 */
#include "documents/admin_api/import_documents.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/documents/admin_api/request_outcome.hpp"
#include "documents/admin_api/dyndns_documents.hpp"
#include "documents/admin_api/point_documents.hpp"
#include "documents/admin_api/settings_documents.hpp"
#include "documents/point_settings.hpp"

namespace kestrum::admin_api {
namespace {

// The prefix is a std::string, so a literal can be joined to it directly in the tests of all three
// document groups below.
const std::string kServiceUnprocessable =
    "422 Failed to deserialize the JSON body into the target type: ";

TEST(ImportDocuments, Requests) {
  // Targets behave as a set: the repeated "users" collapses, and the result comes out in a fixed
  // order whatever the order in the body.
  EXPECT_EQ(document_outcome<PreviewRequest>(
                R"({"folder":"C:\\old","targets":["users","settings","users"]})"),
            R"(ok {"folder":"C:\\old","targets":["settings","users"],"channels":null})");
  // Channels are reduced in the same way, by exact bytes: "#A" and "#a" both stay, and the capital
  // sorts first because its code is lower.
  EXPECT_EQ(document_outcome<PreviewRequest>(
                R"({"folder":"f","targets":[],"channels":["#b","#a","#b","#A"]})"),
            R"(ok {"folder":"f","targets":[],"channels":["#A","#a","#b"]})");
  // An empty channel list stays an empty list, while a body without the key gives null, as in the
  // first case. The two must remain distinct through reading and writing.
  EXPECT_EQ(document_outcome<PreviewRequest>(R"({"folder":"f","targets":["links"],"channels":[]})"),
            R"(ok {"folder":"f","targets":["links"],"channels":[]})");
  // Target words are matched by case, and the path shows which element failed, counting from 0.
  EXPECT_EQ(document_outcome<PreviewRequest>(R"({"folder":"f","targets":["Users"]})"),
            kServiceUnprocessable +
                "targets[0]: unknown variant `Users`, expected one of `settings`, `users`, "
                "`bans`, `channels`, `links` at line 1 column 32");
  EXPECT_EQ(document_outcome<PreviewRequest>(R"({"folder":"f","targets":"users"})"),
            kServiceUnprocessable +
                "targets: invalid type: string \"users\", expected a sequence at line 1 column 31");
  EXPECT_EQ(document_outcome<PreviewRequest>(R"({"folder":"f"})"),
            kServiceUnprocessable + "missing field `targets` at line 1 column 14");
  // The id uses the full range of an unsigned 64-bit number; this is the largest one, and going
  // through a double would round it. The same number as quoted text is refused.
  EXPECT_EQ(document_outcome<ApplyRequest>(R"({"folder":"f","previewId":18446744073709551615})"),
            R"(ok {"folder":"f","previewId":18446744073709551615})");
  EXPECT_EQ(document_outcome<ApplyRequest>(R"({"folder":"f","previewId":"7"})"),
            kServiceUnprocessable +
                "previewId: invalid type: string \"7\", expected u64 at line 1 column 29");
  EXPECT_EQ(document_outcome<ScanRequest>(R"({"folder":"f","deep":true})"),
            kServiceUnprocessable +
                "deep: unknown field `deep`, expected `folder` at line 1 column 20");
  EXPECT_EQ(document_outcome<RestoreGenerationRequest>(R"({"fileName":"gen-0001.db"})"),
            R"(ok {"fileName":"gen-0001.db"})");
}

TEST(ImportDocuments, JobStateByState) {
  // One job object is carried through all the states without being reset, so members from earlier
  // steps are still filled in when later ones are written. That is the point of the test.
  ImportJobState job;
  EXPECT_EQ(json_to_text(job), R"({"state":"idle"})");
  job.state = ImportJobPhase::Hashing;
  job.done = 3;
  job.total = 10;
  EXPECT_EQ(json_to_text(job), R"({"state":"hashing","done":3,"total":10})");
  // The counts 3 and 10 are still in the object, but the writing state doesn't show them.
  job.state = ImportJobPhase::Writing;
  EXPECT_EQ(json_to_text(job), R"({"state":"writing"})");
  job.state = ImportJobPhase::Restarting;
  EXPECT_EQ(json_to_text(job), R"({"state":"restarting"})");
  job.state = ImportJobPhase::Changed;
  EXPECT_EQ(json_to_text(job), R"({"state":"changed"})");
  job.state = ImportJobPhase::Done;
  job.backup_file = "before-import.db";
  // The details are given with users first and written with bans first, since the generic object
  // orders its keys.
  job.details = JsonValue(JsonValue::Object{{"users", 4u}, {"bans", 1u}});
  EXPECT_EQ(json_to_text(job), R"({"state":"done","backupFile":"before-import.db",)"
                               R"("details":{"bans":1,"users":4},"linksApplied":null})");
  // The flag has three values: unset is written as null in the text above, and false must not be
  // confused with it.
  job.links_applied = false;
  EXPECT_EQ(json_to_text(job), R"({"state":"done","backupFile":"before-import.db",)"
                               R"("details":{"bans":1,"users":4},"linksApplied":false})");
  // The backup name and the details from the finished state are still set here, and the failed
  // state leaves them out.
  job.state = ImportJobPhase::Failed;
  job.error = JsonValue("restart");
  EXPECT_EQ(json_to_text(job), R"({"state":"failed","error":"restart"})");

  // Read back by the same rules: the state decides the keys.
  auto again = json_from_text<ImportJobState>(R"({"error":"job","state":"failed"})");
  // The state came after the error in this text, so the reader can't depend on meeting the state
  // first.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, ImportJobPhase::Failed);
  EXPECT_EQ(again->error, JsonValue("job"));
  // In the idle state a count is an unknown key, not one that is ignored. The hashing state below
  // needs both counts, so giving only one is refused as well.
  EXPECT_EQ(error_text(json_from_text<ImportJobState>(R"({"state":"idle","done":1})").error()),
            "unknown field `done`, expected `state`");
  EXPECT_EQ(error_text(json_from_text<ImportJobState>(R"({"state":"hashing","done":1})").error()),
            "missing field `total`");

  // The file list is written as a bare array, with no object around it.
  const std::vector<ImportFileEntry> files = {{"vantrel.db", 4096}};
  EXPECT_EQ(json_to_text(files), R"([{"name":"vantrel.db","size":4096}])");
}

TEST(PointDocuments, AdjustmentAndAnswers) {
  EXPECT_EQ(document_outcome<AdjustmentRequest>(R"({"delta":-5,"reason":"refund"})"),
            R"(ok {"delta":-5,"reason":"refund"})");
  // A fraction is refused as the wrong type and not cut down to 1, so a mistyped amount can't
  // change a balance.
  EXPECT_EQ(document_outcome<AdjustmentRequest>(R"({"delta":1.5,"reason":""})"),
            kServiceUnprocessable +
                "delta: invalid type: floating point `1.5`, expected i64 at line 1 column 12");
  // This is one more than the largest signed 64-bit value, 9223372036854775807. It is refused as
  // out of range and does not wrap to a negative delta.
  EXPECT_EQ(document_outcome<AdjustmentRequest>(R"({"delta":9223372036854775808,"reason":""})"),
            kServiceUnprocessable + "delta: invalid value: integer `9223372036854775808`, "
                                    "expected i64 at line 1 column 28");
  // A delta of 0 is no problem in itself; the refusal is for the missing reason, while an empty
  // reason is not what the two cases above are refused for.
  EXPECT_EQ(document_outcome<AdjustmentRequest>(R"({"delta":0})"),
            kServiceUnprocessable + "missing field `reason` at line 1 column 11");

  EXPECT_EQ(json_to_text(PointAdjustmentResultDocument{PointAdjustmentOutcome::Applied, -20}),
            R"({"outcome":"applied","balance":-20})");
  EXPECT_EQ(json_to_text(PointBalanceDocument{
                "0f8fad5b-d9cb-469f-a165-70867728950e", 7, "2026-12-18T12:00:00.000Z",
                {PointAdjustmentDocument{"2026-12-18T11:00:00.000Z", "root", -3, 7, "返品"}}}),
            R"({"userId":"0f8fad5b-d9cb-469f-a165-70867728950e","balance":7,)"
            R"("updatedAtUtc":"2026-12-18T12:00:00.000Z","recentAdjustments":)"
            R"([{"occurredAtUtc":"2026-12-18T11:00:00.000Z","actor":"root","delta":-3,)"
            R"("balance":7,"reason":"返品"}]})");
}

TEST(PointDocuments, SettingsBodyAndAnswer) {
  const std::string gate =
      R"({"shareCount":{"enabled":true,"value":10},)"
      R"("shareSize":{"enabled":false,"value":1,"unit":"gb"},"combination":"or"})";
  // The members are kept without their outer braces so that the same text serves twice: alone as
  // the request body, and behind the revision in the answer. The same gate is used for both
  // blocks.
  const std::string members = R"("enabled":true,"initialGrant":5,"channelMessageCredit":1,)"
                              R"("acceptedSearchCost":1,"transferRequesterCost":2,)"
                              R"("transferSharerReward":2,"userTransferModPlusOnly":false,)"
                              R"("negativeLimit":-10,"searchBlock":)" +
                              gate + R"(,"browseQueueBlock":)" + gate;
  RequestBody request;
  request.content_type = "application/json";
  const std::string body = "{" + members + "}";
  request.bytes = body;
  auto read = read_request_body<PointSettings>(request);
  // A refusal prints its text on failure, which names the key in this long body that was not
  // accepted.
  ASSERT_TRUE(read) << read.error().text;
  // Comparing with the input text shows that no member was lost, renamed or moved between reading
  // and writing.
  EXPECT_EQ(settings_document_text(12, *read), R"({"revision":12,)" + members + "}");

  // Two things are absent here, the combination inside searchBlock and the whole browseQueueBlock.
  // The inner one is reported because the block is finished first: column 288 is its closing
  // brace, one before the end of the body.
  const std::string no_combination = R"({"enabled":true,"initialGrant":5,)"
                                     R"("channelMessageCredit":1,"acceptedSearchCost":1,)"
                                     R"("transferRequesterCost":2,"transferSharerReward":2,)"
                                     R"("userTransferModPlusOnly":false,"negativeLimit":0,)"
                                     R"("searchBlock":{"shareCount":{"enabled":true,"value":1},)"
                                     R"("shareSize":{"enabled":true,"value":1,"unit":"mb"}}})";
  request.bytes = no_combination;
  EXPECT_EQ(read_request_body<PointSettings>(request).error().text,
            "Failed to deserialize the JSON body into the target type: searchBlock: missing "
            "field `combination` at line 1 column 288");
  // The stray key sits two levels down, and the path in the message names both levels. It is
  // refused as soon as its name is read, at column 242, before the missing shareSize and
  // combination can matter.
  const std::string extra_key =
      R"({"enabled":true,"initialGrant":5,)"
      R"("channelMessageCredit":1,"acceptedSearchCost":1,)"
      R"("transferRequesterCost":2,"transferSharerReward":2,)"
      R"("userTransferModPlusOnly":false,"negativeLimit":0,)"
      R"("searchBlock":{"shareCount":{"enabled":true,"value":1,"note":1}}})";
  request.bytes = extra_key;
  EXPECT_EQ(read_request_body<PointSettings>(request).error().text,
            "Failed to deserialize the JSON body into the target type: "
            "searchBlock.shareCount.note: unknown field `note`, expected `enabled` or `value` at "
            "line 1 column 242");
}

TEST(DyndnsDocuments, Requests) {
  EXPECT_EQ(document_outcome<HostDocument>(R"({"fqdns":"a.example"})"),
            kServiceUnprocessable + "fqdns: invalid type: string \"a.example\", expected a "
                                    "sequence at line 1 column 20");
  EXPECT_EQ(document_outcome<HostDocument>(R"({"fqdns":["a.example",1]})"),
            kServiceUnprocessable +
                "fqdns[1]: invalid type: integer `1`, expected a string at line 1 column 23");
  // Order and duplicates are kept for host names, unlike the targets of an import preview, which
  // are sorted and reduced.
  EXPECT_EQ(document_outcome<HostDocument>(R"({"fqdns":["b","a","b"]})"),
            R"(ok {"fqdns":["b","a","b"]})");
  EXPECT_EQ(document_outcome<NewHostDocument>(R"(["nap","example.net"])"),
            R"(ok {"hostname":"nap","domain":"example.net"})");
  // Null does not stand for a locale that was left out; the reader wants a string when the key is
  // there.
  EXPECT_EQ(document_outcome<RegistrationDocument>(R"({"email":"a@b","locale":null})"),
            kServiceUnprocessable +
                "locale: invalid type: null, expected a string at line 1 column 28");
  EXPECT_EQ(document_outcome<RegisterIpv6Document>(R"({"registerIpv6":1})"),
            kServiceUnprocessable +
                "registerIpv6: invalid type: integer `1`, expected a boolean at line 1 column 17");
  EXPECT_EQ(document_outcome<AccountDocument>(R"({"email":"a@b","password":"p","x":1})"),
            kServiceUnprocessable +
                "x: unknown field `x`, expected `email` or `password` at line 1 column 33");

  RequestBody request;
  request.content_type = "application/json";
  request.bytes = R"({"email":"a@b","password":"provider-secret"})";
  auto account = read_request_body<AccountDocument>(request);
  ASSERT_TRUE(account);
  // As for the account documents, the value is revealed first to show it was read, so that its
  // absence from the printed form means something.
  EXPECT_EQ(account->password.reveal(), "provider-secret");
  EXPECT_EQ(::testing::PrintToString(*account).find("provider-secret"), std::string::npos);
}

} // namespace
} // namespace kestrum::admin_api
