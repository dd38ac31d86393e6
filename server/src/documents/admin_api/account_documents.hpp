#pragma once

// The documents of the sign-in, account service, mail and access-control routes. The
// log output route reads its body as the stored log output document itself
// (observability/log_settings.hpp), so the two can never disagree.
//
// Requests (request_body.hpp), keys in this order; "skip" documents pass over unknown
// keys with any value, the others refuse them; "default" takes the value shown when
// the key is absent and refuses null; "optional" reads absent and null as none (and
// still holds its place in the sequence form):
//   AdminLoginRequest            username, password (secret)
//   PasswordDocument             password (secret)
//   RecoveryEmailDocument        address
//   GeneratedPasswordDocument    enabled, secret (secret) default "" (skip)
//   VantrelCompatDocument        tarnidLoginEnabled, tarnidKey (secret) default "" (skip)
//   StartupRegistrationDocument  enabled
//   UiLocaleDocument             locale
//   SmtpSettingsDocument         host, port u16, transportSecurity, authMode (both free
//                                text: the routes check the words), username default "",
//                                password (secret) default "", senderAddress default ""
//                                (skip)
//   EnabledDocument              enabled (the administration HTTPS switch)
//   CreateDocument               value, action (free text), enabled default true (skip)
//   UpdateDocument               enabled (skip)
// Secrets are SecretText: never written, never printed; each type holding one prints
// as its JSON text, in which they are null.
//
// Answers, compact, every key present, in the order below; none of them carries a
// secret, only whether one is stored:
//   ResultBody                       result (MailReissueOutcome or ResultWord; the route
//                                    picks the status)
//   AccessControlRule                id i64, value, kind, action, enabled (the stored
//                                    rule of core/access_control_rule.hpp, by its
//                                    stored words; named AccessControlRuleDocument)
//   AccessControlRuleListDocument    rules [AccessControlRule]
//   VantrelCompatStatusDocument      tarnidLoginEnabled, tarnidKeyConfigured
//   RecoveryEmailStatusDocument      address or null
//   GeneratedPasswordStatusDocument  enabled, secretConfigured
//   SmtpSettingsView                 host, port, transportSecurity, authMode, username,
//                                    passwordConfigured, senderAddress
//   SmtpTestResultDocument           result
// Pure; each type is plain data.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/access_control_rule.hpp"
#include "core/mail_reissue_outcome.hpp"
#include "core/smtp_method.hpp"
#include "documents/admin_api/secret_text.hpp"
#include "json/json_document.hpp"
#include "json/json_words.hpp"

namespace kestrum::admin_api {

// The result of the password change route (the reissue route answers its
// MailReissueOutcome).
enum class ResultWord : std::uint8_t {
  Ok,
  NotPermitted,
  InvalidPassword,
  UnknownUser,
};

enum class SmtpTestResult : std::uint8_t {
  Success,
  Incomplete, // also every outcome without a word of its own
  Unreachable,
  AuthenticationRejected,
  Refused,
};

} // namespace kestrum::admin_api

namespace kestrum {

template <>
struct JsonWords<MailReissueOutcome> {
  static constexpr std::array<std::string_view, 7> words{
      "issued",      "unknown_target", "not_permitted", "no_address", "smtp_unconfigured",
      "send_failed", "not_committed"};
};
template <>
struct JsonWords<admin_api::ResultWord> {
  static constexpr std::array<std::string_view, 4> words{"ok", "not_permitted", "invalid_password",
                                                         "unknown_user"};
};
template <>
struct JsonWords<AccessRuleKind> {
  static constexpr std::array<std::string_view, 5> words = kAccessRuleKindWords;
};
template <>
struct JsonWords<AccessRuleAction> {
  static constexpr std::array<std::string_view, 4> words = kAccessRuleActionWords;
};
template <>
struct JsonWords<SmtpSecurity> {
  static constexpr std::array<std::string_view, 3> words{"none", "STARTTLS", "implicit TLS"};
};
template <>
struct JsonWords<SmtpAuthMode> {
  static constexpr std::array<std::string_view, 2> words{"none", "username/password"};
};
template <>
struct JsonWords<admin_api::SmtpTestResult> {
  static constexpr std::array<std::string_view, 5> words{"success", "incomplete", "unreachable",
                                                         "authentication_rejected", "refused"};
};

// The stored rule, answered by the access-control routes.
namespace admin_api {
[[nodiscard]] const JsonDocumentType<AccessControlRule>& access_control_rule_json_type();
} // namespace admin_api

template <>
struct JsonCodec<AccessControlRule>
    : JsonDocumentCodec<AccessControlRule, &admin_api::access_control_rule_json_type> {};

} // namespace kestrum

namespace kestrum::admin_api {

struct AdminLoginRequest {
  std::string username;
  SecretText password;

  friend bool operator==(const AdminLoginRequest&, const AdminLoginRequest&) = default;
  friend void PrintTo(const AdminLoginRequest& document, std::ostream* out);
  static const JsonDocumentType<AdminLoginRequest>& json_type();
};

struct PasswordDocument {
  SecretText password;

  friend bool operator==(const PasswordDocument&, const PasswordDocument&) = default;
  friend void PrintTo(const PasswordDocument& document, std::ostream* out);
  static const JsonDocumentType<PasswordDocument>& json_type();
};

struct RecoveryEmailDocument {
  std::string address;

  friend bool operator==(const RecoveryEmailDocument&, const RecoveryEmailDocument&) = default;
  static const JsonDocumentType<RecoveryEmailDocument>& json_type();
};

struct GeneratedPasswordDocument {
  bool enabled = false;
  SecretText secret;

  friend bool operator==(const GeneratedPasswordDocument&,
                         const GeneratedPasswordDocument&) = default;
  friend void PrintTo(const GeneratedPasswordDocument& document, std::ostream* out);
  static const JsonDocumentType<GeneratedPasswordDocument>& json_type();
};

struct VantrelCompatDocument {
  bool tarnid_login_enabled = false;
  SecretText tarnid_key;

  friend bool operator==(const VantrelCompatDocument&, const VantrelCompatDocument&) = default;
  friend void PrintTo(const VantrelCompatDocument& document, std::ostream* out);
  static const JsonDocumentType<VantrelCompatDocument>& json_type();
};

struct StartupRegistrationDocument {
  bool enabled = false;

  friend bool operator==(const StartupRegistrationDocument&,
                         const StartupRegistrationDocument&) = default;
  static const JsonDocumentType<StartupRegistrationDocument>& json_type();
};

struct UiLocaleDocument {
  std::string locale;

  friend bool operator==(const UiLocaleDocument&, const UiLocaleDocument&) = default;
  static const JsonDocumentType<UiLocaleDocument>& json_type();
};

struct SmtpSettingsDocument {
  std::string host;
  std::uint16_t port = 0;
  std::string transport_security;
  std::string auth_mode;
  std::string username;
  SecretText password;
  std::string sender_address;

  friend bool operator==(const SmtpSettingsDocument&, const SmtpSettingsDocument&) = default;
  friend void PrintTo(const SmtpSettingsDocument& document, std::ostream* out);
  static const JsonDocumentType<SmtpSettingsDocument>& json_type();
};

struct EnabledDocument {
  bool enabled = false;

  friend bool operator==(const EnabledDocument&, const EnabledDocument&) = default;
  static const JsonDocumentType<EnabledDocument>& json_type();
};

struct CreateDocument {
  std::string value;
  std::string action;
  bool enabled = true;

  friend bool operator==(const CreateDocument&, const CreateDocument&) = default;
  static const JsonDocumentType<CreateDocument>& json_type();
};

struct UpdateDocument {
  bool enabled = false;

  friend bool operator==(const UpdateDocument&, const UpdateDocument&) = default;
  static const JsonDocumentType<UpdateDocument>& json_type();
};

// The one-word answer of the password routes: the reissue route's MailReissueOutcome or
// the password change route's ResultWord, both named "ResultBody".
template <class Word>
struct ResultBodyOf {
  Word result{};

  friend bool operator==(const ResultBodyOf&, const ResultBodyOf&) = default;
  static const JsonDocumentType<ResultBodyOf>& json_type() {
    using D = ResultBodyOf;
    static const JsonDocumentType<D> type("ResultBody", JsonUnknownKeys::Reject,
                                          {json_field<&D::result>("result")});
    return type;
  }
};
using ResultBody = ResultBodyOf<ResultWord>;
using ReissueResultBody = ResultBodyOf<MailReissueOutcome>;

struct AccessControlRuleListDocument {
  std::vector<AccessControlRule> rules;

  friend bool operator==(const AccessControlRuleListDocument&,
                         const AccessControlRuleListDocument&) = default;
  static const JsonDocumentType<AccessControlRuleListDocument>& json_type();
};

struct VantrelCompatStatusDocument {
  bool tarnid_login_enabled = false;
  bool tarnid_key_configured = false;

  friend bool operator==(const VantrelCompatStatusDocument&,
                         const VantrelCompatStatusDocument&) = default;
  static const JsonDocumentType<VantrelCompatStatusDocument>& json_type();
};

struct RecoveryEmailStatusDocument {
  std::optional<std::string> address;

  friend bool operator==(const RecoveryEmailStatusDocument&,
                         const RecoveryEmailStatusDocument&) = default;
  static const JsonDocumentType<RecoveryEmailStatusDocument>& json_type();
};

struct GeneratedPasswordStatusDocument {
  bool enabled = false;
  bool secret_configured = false;

  friend bool operator==(const GeneratedPasswordStatusDocument&,
                         const GeneratedPasswordStatusDocument&) = default;
  static const JsonDocumentType<GeneratedPasswordStatusDocument>& json_type();
};

struct SmtpSettingsView : SmtpRelay {
  bool password_configured = false;
  std::string sender_address;

  friend bool operator==(const SmtpSettingsView&, const SmtpSettingsView&) = default;
  static const JsonDocumentType<SmtpSettingsView>& json_type();
};

struct SmtpTestResultDocument {
  SmtpTestResult result = SmtpTestResult::Incomplete;

  friend bool operator==(const SmtpTestResultDocument&, const SmtpTestResultDocument&) = default;
  static const JsonDocumentType<SmtpTestResultDocument>& json_type();
};

} // namespace kestrum::admin_api
