/*
 * Checks the JSON document made from an import error. Its members fall into two groups: stage,
 * message and causes, which the helper checks or strips, and the error code with the details of
 * the variant, which the table compares as text. The second test then looks at the causes,
 * including those of an error that wraps another one.
 */
#include "import/errors/vantrel_import_document.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace kestrum {
namespace {

using DocError = VantrelImportError;

// The document without its message and causes, which follow the error texts.
std::string members_of(const VantrelImportError& error) {
  auto document = import_error_document(error);
  auto& object = *document.if_object();
  // These are EXPECT and not ASSERT because an ASSERT returns without a value, which a function
  // returning a string does not allow. The members must be checked before they are erased below.
  EXPECT_EQ(object.at("stage"), JsonValue("import-vantrel"));
  EXPECT_EQ(object.at("message"), JsonValue(error_text(error)));
  object.erase("stage");
  object.erase("message");
  object.erase("causes");
  return document.to_json_text();
}

TEST(VantrelImportDocument, CodesAndMembersTable) {
  struct Case {
    VantrelImportError error;
    std::string members;
  };
  // An absent line is written as "line":null and not left out, so the member is there for config
  // errors with and without a line.
  ConfigKeyError no_line{{"Server", "Port"}, std::nullopt, {ConfigKeyReason::Kind::Missing, {}, 0}};
  ConfigKeyError related{{"Share", "Allow"},
                         7,
                         {ConfigKeyReason::Kind::ConflictsWith, {"Share", "MinShare"}, 0}};
  // The last number of the reason comes out as "piece" for this kind. The two config errors above
  // have 0 there and no such member.
  ConfigKeyError piece{{"Share", "AutoBanByFilenameText"},
                       9,
                       {ConfigKeyReason::Kind::InvalidFilenameRule, {}, 2}};
  // The numbers are the line and the count of fields found. A FieldCount error prints "found":3,
  // while InvalidNumber prints the field name instead and its 0 stays out of the document.
  VantrelBanError field_count{VantrelBanError::Kind::FieldCount, 4, 3, {}};
  VantrelBanError bad_number{VantrelBanError::Kind::InvalidNumber, 5, 0, "tries"};
  // Left at its defaults, this error means the version 2 header is missing. It has neither line
  // nor field, and both are written as null.
  VantrelServersError no_field{};
  VantrelServersError duplicate{};
  duplicate.line = 6;
  duplicate.field = VantrelServersError::Field::Host;
  duplicate.kind = VantrelServersError::Kind::DuplicateHost;
  // Appears as "firstLine", a member that the error without a duplicate does not have.
  duplicate.earlier_line = 2;
  // Members stand in alphabetical order, so the comparison of whole strings is exact and a new
  // member must be put in its sorted place. Optional paths of ReplaceNotUndone are left out when
  // empty, unlike the null lines of config errors. Its text "boom" is not among the members
  // either. MotdLine gives two codes: with size 300 and limit 256 it is motd-line-too-long, and
  // without these numbers it is motd-bare-lf, which has only the line.
  const Case cases[] = {
      {DocError{DocError::Config{no_line}},
       R"({"error":"config","key":"Port","line":null,"reason":"missing","section":"Server"})"},
      {DocError{DocError::Config{related}},
       R"({"error":"config","key":"Allow","line":7,"reason":"conflicts-with",)"
       R"("relatedKey":"MinShare","relatedSection":"Share","section":"Share"})"},
      {DocError{DocError::Config{piece}},
       R"({"error":"config","key":"AutoBanByFilenameText","line":9,"piece":2,)"
       R"("reason":"invalid-filename-rule","section":"Share"})"},
      {DocError{DocError::BansLine{field_count}}, R"({"error":"bans","found":3,"line":4,"reason":"field-count"})"},
      {DocError{DocError::BansLine{bad_number}},
       R"({"error":"bans","field":"tries","line":5,"reason":"invalid-number"})"},
      {DocError{DocError::ServerList{no_field}},
       R"({"error":"servers","field":null,"line":null,"reason":"missing-version-2-header"})"},
      {DocError{DocError::ServerList{duplicate}},
       R"({"error":"servers","field":"host","firstLine":2,"line":6,"reason":"duplicate-host"})"},
      {DocError{DocError::TargetHasUsers{3}}, R"({"error":"target-not-empty","users":3})"},
      {DocError{DocError::TargetHasLinkedServers{2}}, R"({"error":"target-has-linked-servers","linkedServers":2})"},
      {DocError{DocError::TargetChanged{"points"}}, R"({"error":"target-changed","target":"points"})"},
      {DocError{DocError::ReplaceNotUndone{"boom", "main-pre-import-1.sqlite", std::nullopt, std::nullopt}},
       R"({"backupFile":"main-pre-import-1.sqlite","error":"swap-unrecoverable"})"},
      {DocError{DocError::ReplaceNotUndone{"boom", "b.sqlite", "/r/state/main-before-restore.sqlite",
                             "/r/state/pending-restore.sqlite"}},
       R"({"backupFile":"b.sqlite","error":"swap-unrecoverable",)"
       R"("pending":"/r/state/pending-restore.sqlite",)"
       R"("rollback":"/r/state/main-before-restore.sqlite"})"},
      {DocError{DocError::ReplaceRolledBack{"boom", "b.sqlite"}},
       R"({"backupFile":"b.sqlite","error":"swap-recovered"})"},
      {DocError{DocError::MotdLine{3, "is 300 bytes, over the 256-byte client limit", 300, 256}},
       R"({"error":"motd-line-too-long","limit":256,"line":3,"size":300})"},
      {DocError{DocError::MotdLine{2, "has LF without CR"}}, R"({"error":"motd-bare-lf","line":2})"},
      {DocError{DocError::UsersFile{{UsersFileError::Kind::LayoutMismatch, 9, 11, 2, 12}}},
       R"({"error":"users-mixed-layout","expected":12,"firstLine":2,"found":11,"line":9})"},
      {DocError{DocError::ConfigUnreadable{{VantrelConfigError::Kind::DuplicateKey, 8, "Server", "Port", 3}}},
       R"({"error":"config-duplicate-key","firstLine":3,"key":"Port","line":8,"section":"Server"})"},
      {DocError{DocError::RestoreBlocked{{"/r/state/x"}}},
       R"({"error":"pending-restore-blocked","paths":["/r/state/x"]})"},
      {DocError{DocError::TargetSettings{{"sqlite busy"}}}, R"({"error":"settings"})"},
      {DocError{DocError::StagedCopyMissing{}}, R"({"error":"swap-not-applied"})"},
      {DocError{DocError::Channels{ChannelIssue{"channels", 3, ChannelIssue::Kind::InvalidValue, 0, 0,
                                                0, ChannelIssue::Field::Level}}},
       R"({"error":"channels","field":"level","file":"channels","line":3,"reason":"invalid-value"})"},
      {DocError{DocError::Channels{{"chmotd.Lobby", 1, ChannelIssue::Kind::NotCp932}}},
       R"({"error":"channels","file":"chmotd.Lobby","line":1,"reason":"not-cp932"})"},
      {DocError{DocError::ChannelRejected{"#x", {"InvalidChannel"}}},
       R"({"channel":"#x","error":"channel-rejected"})"},
      {DocError{DocError::UnknownChannel{"Jazz"}}, R"({"channel":"Jazz","error":"unknown-channel"})"},
      {DocError{DocError::NoChannelSelected{}}, R"({"error":"no-channel-selected"})"},
      {DocError{DocError::SettingNameRegistered{"level-names", "gold"}},
       R"({"error":"setting-name-registered","setting":"level-names"})"},
      {DocError{DocError::SkerrowLinkUnreadable{{"Storage"}}}, R"({"error":"skerrow-link-unreadable"})"},
  };
  for (const auto& c : cases) {
    // The debug form is added to the failure output because the rows have no names of their own.
    EXPECT_EQ(members_of(c.error), c.members) << error_debug(c.error);
  }
}

TEST(VantrelImportDocument, CausesNameWhatLiesUnderneathNearestFirst) {
  const DocError settings{DocError::TargetSettings{{"database is locked"}}};
  // The whole text is compared here, so this also fixes the members the helper strips. The message
  // stays general, and the detail "database is locked" is found only in the causes.
  EXPECT_EQ(import_error_document(settings).to_json_text(),
            R"({"causes":["database is locked"],"error":"settings",)"
            R"("message":"import target settings failed","stage":"import-vantrel"})");

  // The wrapped error is held through a shared pointer, since a type cannot contain itself by
  // value.
  const DocError cleanup{DocError::CleanupFailed{std::make_shared<const DocError>(settings), {"/r/state/copy"}}};
  const auto document = import_error_document(cleanup);
  // The list holds the text of the wrapped settings error and ends there; "database is locked",
  // one level further down, is not in it.
  EXPECT_EQ(document.if_object()->at("causes"),
            JsonValue(JsonValue::Array{JsonValue("import target settings failed")}));
  // The code is that of the outer error, so a failed cleanup is not reported as "settings".
  EXPECT_EQ(document.if_object()->at("error"), JsonValue("staging-not-removed"));

  // Variants with nothing underneath have an empty list.
  EXPECT_EQ(import_error_document(DocError{DocError::FoldersOverlap{}}).if_object()->at("causes"),
            JsonValue(JsonValue::Array{}));
}

} // namespace
} // namespace kestrum
