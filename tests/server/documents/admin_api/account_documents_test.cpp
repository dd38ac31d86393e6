/*
 * Checks how admin account, password, mail, access-rule and log-output bodies are read from JSON
 * and written back as answers. A table of named rows drives one parameterised test, where a row
 * holds a reader, a body and the exact outcome text: the written form after "ok ", or a status
 * with its message. Single tests after the table cover what the outcome text can't show, such as
 * secret values, defaults and result words. Matching is on whole strings, so key order, error
 * wording and column numbers are all part of what is held fixed.
 */
#include "documents/admin_api/account_documents.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "documents/log_output_document.hpp"
#include "json/json_codec.hpp"
#include "server/documents/admin_api/request_outcome.hpp"

namespace kestrum::admin_api {
namespace {

// The fixture has no state of its own. What varies sits in the row, whose reader was bound to a
// document type by document_row, so one test body serves documents of unrelated types.
class AccountDocumentBodies : public ::testing::TestWithParam<DocumentBodyCase> {};

TEST_P(AccountDocumentBodies, ReadOrRefused) {
  // The reader turns both success and refusal into text, so rows of either kind go through the
  // same comparison. A body that is wrongly accepted shows up as an "ok" text where a "422" was
  // expected.
  EXPECT_EQ(GetParam().read(GetParam().body), GetParam().expected);
}

// The text passed in starts with the path of the offending key, and the column counts from 1 to
// the last character of the token that caused the refusal. In the first login row "remember" with
// its quotes fills columns 35 to 44, hence 44; in the port row 70000 ends at column 27. Changing a
// body before that point means counting the column again. A missing key has no token, so it is
// reported at the closing brace: column 2 for an empty object.
std::string account_refused(std::string_view text) {
  return "422 Failed to deserialize the JSON body into the target type: " + std::string(text);
}

// Whether a stray key is refused depends on the document. Login, password and HTTPS switch bodies
// refuse one, while the generated password, compat and access-rule bodies skip it, even when its
// value is nested. An optional key may be left out but not set to null, as the secret and SMTP
// password rows show. Password and secret values are absent from the "ok" text, so these rows
// can't prove that one was read. Numbers are held to their width: 70000 exceeds the u16 maximum of
// 65535, and 18446744073709551615 is the largest u64, so it passes where -1 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountDocumentBodies,
    ::testing::Values(
        document_row<AdminLoginRequest>(
            "LoginWithAnExtraKey", R"({"username":"root","password":"x","remember":true})",
            account_refused("remember: unknown field `remember`, expected `username` or "
                            "`password` at line 1 column 44")),
        document_row<AdminLoginRequest>("LoginEmptyTexts", R"({"username":"","password":""})",
                                       R"(ok {"username":""})"),
        document_row<PasswordDocument>(
            "PasswordWithAnExtraKey", R"({"password":"x","confirm":"x"})",
            account_refused("confirm: unknown field `confirm`, expected `password` at line 1 "
                            "column 25")),
        document_row<GeneratedPasswordDocument>("GeneratedPasswordEnabledOnly",
                                               R"({"enabled":true,"note":{"a":[1]}})",
                                               R"(ok {"enabled":true})"),
        document_row<GeneratedPasswordDocument>(
            "GeneratedPasswordSecretNull", R"({"enabled":true,"secret":null})",
            account_refused("secret: invalid type: null, expected a string at line 1 column 29")),
        document_row<GeneratedPasswordDocument>("GeneratedPasswordArrayOfOne", R"([false])",
                                               R"(ok {"enabled":false})"),
        document_row<VantrelCompatDocument>(
            "CompatWithTheAnswerKey", R"({"tarnidLoginEnabled":true,"tarnidKeyConfigured":true})",
            R"(ok {"tarnidLoginEnabled":true})"),
        document_row<SmtpSettingsDocument>(
            "SmtpPortZeroAndThreeDefaults",
            R"({"host":"mail","port":0,"transportSecurity":"starttls","authMode":"none"})",
            R"(ok {"host":"mail","port":0,"transportSecurity":"starttls","authMode":"none",)"
            R"("username":"","senderAddress":""})"),
        document_row<SmtpSettingsDocument>(
            "SmtpPortOutOfRange",
            R"({"host":"mail","port":70000,"transportSecurity":"none","authMode":"none"})",
            account_refused("port: invalid value: integer `70000`, expected u16 at line 1 "
                            "column 27")),
        document_row<SmtpSettingsDocument>(
            "SmtpPasswordNull",
            R"({"host":"m","port":25,"transportSecurity":"none","authMode":"none",)"
            R"("password":null})",
            account_refused("password: invalid type: null, expected a string at line 1 "
                            "column 82")),
        document_row<StoredLogOutputSettings>(
            "LogOutputWithTheThreeRequiredKeys",
            R"({"loginLogout":true,"searchRequests":false,"fileTransfers":true})",
            R"(ok {"loginLogout":true,"searchRequests":false,"fileTransfers":true,)"
            R"("browse":true,"adminActions":true,"hiddenNoticeModes":[],)"
            R"("diagnosticLogExpiresAt":null})"),
        // The body is the stored document: a short sequence takes the defaults the store
        // reads.
        document_row<StoredLogOutputSettings>(
            "LogOutputAsAShortSequence", R"([true,false,true])",
            R"(ok {"loginLogout":true,"searchRequests":false,"fileTransfers":true,)"
            R"("browse":true,"adminActions":true,"hiddenNoticeModes":[],)"
            R"("diagnosticLogExpiresAt":null})"),
        document_row<StoredLogOutputSettings>(
            "LogOutputEveryKey",
            R"({"loginLogout":true,"searchRequests":false,"fileTransfers":true,"browse":false,)"
            R"("adminActions":false,"hiddenNoticeModes":["Kill","kill"],)"
            R"("diagnosticLogExpiresAt":18446744073709551615,"diagnosticLogSpan":"2h"})",
            R"(ok {"loginLogout":true,"searchRequests":false,"fileTransfers":true,)"
            R"("browse":false,"adminActions":false,"hiddenNoticeModes":["Kill","kill"],)"
            R"("diagnosticLogExpiresAt":18446744073709551615,"diagnosticLogSpan":"2h"})"),
        document_row<StoredLogOutputSettings>(
            "LogOutputExpiryNegative",
            R"({"loginLogout":true,"searchRequests":false,"fileTransfers":true,)"
            R"("diagnosticLogExpiresAt":-1})",
            account_refused("diagnosticLogExpiresAt: invalid value: integer `-1`, expected u64 "
                            "at line 1 column 91")),
        document_row<CreateDocument>("AccessRuleWithoutEnabled",
                                    R"({"value":"10.0.0.0/8","action":"allow","kind":"cidr"})",
                                    R"(ok {"value":"10.0.0.0/8","action":"allow","enabled":true})"),
        document_row<UpdateDocument>("AccessRuleSwitch", R"({"enabled":false,"id":3})",
                                    R"(ok {"enabled":false})"),
        document_row<EnabledDocument>(
            "HttpsSwitchWithAnExtraKey", R"({"enabled":true,"port":443})",
            account_refused("port: unknown field `port`, expected `enabled` at line 1 column 22")),
        document_row<StartupRegistrationDocument>(
            "StartupSwitchAsText", R"({"enabled":"true"})",
            account_refused("enabled: invalid type: string \"true\", expected a boolean at line "
                            "1 column 17")),
        document_row<UiLocaleDocument>("UiLocaleEmpty", R"({"locale":""})", R"(ok {"locale":""})"),
        document_row<RecoveryEmailDocument>("RecoveryEmailMissing", R"({})",
                                           account_refused("missing field `address` at line 1 "
                                                           "column 2"))),
    [](const ::testing::TestParamInfo<DocumentBodyCase>& row_info) { return row_info.param.name; });

// A change written back unaltered must be the document the store keeps; a document no
// one filled in shows every category, as the section's first row does.
TEST(AccountDocuments, LogOutputBodyIsTheStoredDocument) {
  // Default construction gives the same values that reading fills in for absent keys; the two
  // checks below tie those two sources together, so a default changed in one place alone fails
  // here.
  const StoredLogOutputSettings unfilled;
  // The absent expiry is written as null, while the span that the "LogOutputEveryKey" row carries
  // is left out altogether when it has no value.
  EXPECT_EQ(json_to_text(unfilled),
            R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true,"browse":true,)"
            R"("adminActions":true,"hiddenNoticeModes":[],"diagnosticLogExpiresAt":null})");
  // Only the three required keys are given. The other categories, the empty mode list and the
  // missing expiry must come from the reader's defaults for the comparison to hold, and a refused
  // body would fail it too.
  EXPECT_EQ(json_from_text<StoredLogOutputSettings>(
                R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true})"),
            unfilled);
}

// For each document the value is first revealed to prove it was read, then searched for in the
// printed form. Without the first half, a reader that dropped the password would pass the second.
TEST(AccountDocuments, SecretsAreReadButNeverShown) {
  RequestBody request;
  request.content_type = "application/json";
  // The capital spelling "STARTTLS" is accepted here, and the table above reads "starttls", so
  // both spellings have to stay readable.
  request.bytes = R"({"host":"m","port":587,"transportSecurity":"STARTTLS",)"
                  R"("authMode":"username/password","username":"u","password":"smtp-secret"})";
  auto smtp = read_request_body<SmtpSettingsDocument>(request);
  // An ASSERT ends the test at once, which keeps the lines below from dereferencing a result that
  // holds an error.
  ASSERT_TRUE(smtp);
  EXPECT_EQ(smtp->password.reveal(), "smtp-secret");
  // GoogleTest prints values when an assertion fails, so a printer that showed the secret would
  // put it in the test log. npos means the text was not found.
  EXPECT_EQ(::testing::PrintToString(*smtp).find("smtp-secret"), std::string::npos);

  request.bytes = R"({"username":"root","password":"login-secret"})";
  auto login = read_request_body<AdminLoginRequest>(request);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->password.reveal(), "login-secret");
  EXPECT_EQ(::testing::PrintToString(*login).find("login-secret"), std::string::npos);

  // The key is optional in this body: the compat row in the table leaves it out and is still
  // accepted.
  request.bytes = R"({"tarnidLoginEnabled":true,"tarnidKey":"key-secret"})";
  auto compat = read_request_body<VantrelCompatDocument>(request);
  ASSERT_TRUE(compat);
  EXPECT_EQ(compat->tarnid_key.reveal(), "key-secret");
  EXPECT_EQ(::testing::PrintToString(*compat).find("key-secret"), std::string::npos);
}

// A secret's copies and moves each hold the bytes in a buffer of their own; a moved-from
// secret holds nothing.
TEST(AccountDocuments, SecretTextCopiesAndMoves) {
  // Eleven characters usually fit inside the string object itself, where a move copies the bytes
  // and could leave them behind in the source. The longer text used further down normally lives on
  // the heap, where a move hands over the buffer instead. Both cases are needed because they take
  // different paths through the string.
  SecretText secret("a short one");
  // The copy is taken before the move and checked after it, so a copy that shared its bytes with
  // the source would be caught when the source is wiped.
  SecretText copy = secret;
  SecretText moved = std::move(secret);
  EXPECT_EQ(copy.reveal(), "a short one");
  EXPECT_EQ(moved.reveal(), "a short one");
  EXPECT_TRUE(secret.empty()); // NOLINT(bugprone-use-after-move): the move wipes its source
  // Both assignments land on an object that already holds the short text, so they also check that
  // old contents are replaced and not merely that an empty target is filled.
  moved = SecretText("a much longer secret that does not fit in the string itself");
  copy = std::move(moved);
  EXPECT_EQ(copy.reveal(), "a much longer secret that does not fit in the string itself");
  EXPECT_TRUE(moved.empty()); // NOLINT(bugprone-use-after-move)
}

// The loops walk the word tables by index and cast the index to the enum. This relies on the
// enumerators running from 0 without gaps, in the order of their words.
TEST(AccountDocuments, EveryResultWord) {
  std::vector<std::string> written;
  for (std::size_t i = 0; i < JsonWords<MailReissueOutcome>::words.size(); ++i) {
    written.push_back(json_to_text(ReissueResultBody{static_cast<MailReissueOutcome>(i)}));
  }
  for (std::size_t i = 0; i < JsonWords<ResultWord>::words.size(); ++i) {
    written.push_back(json_to_text(ResultBody{static_cast<ResultWord>(i)}));
  }
  // Seven reissue words come first, then four general ones, in one list of eleven. "not_permitted"
  // appears twice because both enums have it. A word added to either table makes the written list
  // longer and fails here until the wire text is added too.
  EXPECT_EQ(written, (std::vector<std::string>{
                         R"({"result":"issued"})", R"({"result":"unknown_target"})",
                         R"({"result":"not_permitted"})", R"({"result":"no_address"})",
                         R"({"result":"smtp_unconfigured"})", R"({"result":"send_failed"})",
                         R"({"result":"not_committed"})", R"({"result":"ok"})",
                         R"({"result":"not_permitted"})", R"({"result":"invalid_password"})",
                         R"({"result":"unknown_user"})"}));
}

// The documents are built by position, so moving a member in a struct changes what these
// initialisers mean. Where two flags sit side by side they are given opposite values, which makes
// a swap visible in the text.
TEST(AccountDocuments, Answers) {
  EXPECT_EQ(json_to_text(AccessControlRuleListDocument{}), R"({"rules":[]})");
  // The ids show that a negative number is written as it stands, and the two rules together pin
  // four enum words and both states of the flag.
  EXPECT_EQ(json_to_text(AccessControlRuleListDocument{
                {{-7, "bad.example", AccessRuleKind::HostName, AccessRuleAction::DenyBadAuth, true},
                 {2, "10.0.0.0/255.0.0.0", AccessRuleKind::Netmask, AccessRuleAction::ReflectBan,
                  false}}}),
            R"({"rules":[{"id":-7,"value":"bad.example","kind":"hostname",)"
            R"("action":"deny-bad-auth","enabled":true},{"id":2,"value":"10.0.0.0/255.0.0.0",)"
            R"("kind":"netmask","action":"reflect-ban","enabled":false}]})");
  EXPECT_EQ(json_to_text(VantrelCompatStatusDocument{true, false}),
            R"({"tarnidLoginEnabled":true,"tarnidKeyConfigured":false})");
  // A missing address still gets its key, with null as the value, so a reader can tell "none set"
  // from an answer of another shape.
  EXPECT_EQ(json_to_text(RecoveryEmailStatusDocument{}), R"({"address":null})");
  EXPECT_EQ(json_to_text(RecoveryEmailStatusDocument{"a@b.example"}),
            R"({"address":"a@b.example"})");
  EXPECT_EQ(json_to_text(GeneratedPasswordStatusDocument{false, true}),
            R"({"enabled":false,"secretConfigured":true})");
  // The inner braces fill the group of shared settings and the outer ones add the flag and the
  // sender. In the text the flag stands between username and senderAddress, and it says only that
  // a password is stored, not what it is.
  EXPECT_EQ(json_to_text(SmtpSettingsView{{"mail.example", 465, SmtpSecurity::ImplicitTls,
                                           SmtpAuthMode::UsernamePassword, "u"},
                                          true,
                                          "n@x"}),
            R"({"host":"mail.example","port":465,"transportSecurity":"implicit TLS",)"
            R"("authMode":"username/password","username":"u","passwordConfigured":true,)"
            R"("senderAddress":"n@x"})");
  // Empty texts, port 0 and a false flag are written out in full; nothing is dropped for being at
  // its zero value.
  EXPECT_EQ(json_to_text(
                SmtpSettingsView{{"", 0, SmtpSecurity::None, SmtpAuthMode::None, ""}, false, ""}),
            R"({"host":"","port":0,"transportSecurity":"none","authMode":"none","username":"",)"
            R"("passwordConfigured":false,"senderAddress":""})");
  EXPECT_EQ(json_to_text(SmtpTestResultDocument{SmtpTestResult::AuthenticationRejected}),
            R"({"result":"authentication_rejected"})");
}

} // namespace
} // namespace kestrum::admin_api
