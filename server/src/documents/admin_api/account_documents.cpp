/*
 * Builds the tables that tie the JSON keys of the account, mail and access-control documents to
 * their struct members. Each table sits in a function-local static, built on the first call and
 * returned by reference from then on, so it does not depend on the start-up order of other
 * globals. The same table serves reading, writing and, through json_to_text, the PrintTo
 * functions. Its entries stand in key order, which also fixes the places of the sequence form, so
 * moving an entry changes the format and not just the layout.
 */
#include "documents/admin_api/account_documents.hpp"

#include <ostream>

namespace kestrum::admin_api {

const JsonDocumentType<AdminLoginRequest>& AdminLoginRequest::json_type() {
  using D = AdminLoginRequest;
  // C++ initialises this static once even when several threads make the first call together, so
  // callers need no lock. Neither field is defaulted(), so a body without the password is refused.
  // never_written() acts on output alone: the password is still read from the request.
  static const JsonDocumentType<D> type("AdminLoginRequest", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::username>("username"),
                                            json_field<&D::password>("password").never_written(),
                                        });
  return type;
}

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the document's
// namespace. The text comes from the field table, so a field added there shows up here with no
// change to this function.
void PrintTo(const AdminLoginRequest& document, std::ostream* out) {
  *out << "AdminLoginRequest " << json_to_text(document);
}

const JsonDocumentType<PasswordDocument>& PasswordDocument::json_type() {
  using D = PasswordDocument;
  // Without defaulted(), a body of {} fails to decode and never reaches the caller as an empty
  // password.
  static const JsonDocumentType<D> type("PasswordDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::password>("password").never_written()});
  return type;
}

void PrintTo(const PasswordDocument& document, std::ostream* out) {
  *out << "PasswordDocument " << json_to_text(document);
}

const JsonDocumentType<RecoveryEmailDocument>& RecoveryEmailDocument::json_type() {
  using D = RecoveryEmailDocument;
  // The address is a plain string here but an optional in RecoveryEmailStatusDocument, so null can
  // appear in the answer and is not accepted in the request.
  static const JsonDocumentType<D> type("RecoveryEmailDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::address>("address")});
  return type;
}

const JsonDocumentType<GeneratedPasswordDocument>& GeneratedPasswordDocument::json_type() {
  using D = GeneratedPasswordDocument;
  // {"enabled":true} decodes with an empty secret, while {"enabled":true,"secret":null} is
  // refused. Once decoded, a left-out secret and a sent "" look the same, because the member is
  // not an optional. Skip lets a client send back the status answer: its secretConfigured is
  // passed over.
  static const JsonDocumentType<D> type(
      "GeneratedPasswordDocument", JsonUnknownKeys::Skip,
      {
          json_field<&D::enabled>("enabled"),
          json_field<&D::secret>("secret").defaulted().never_written(),
      });
  return type;
}

void PrintTo(const GeneratedPasswordDocument& document, std::ostream* out) {
  *out << "GeneratedPasswordDocument " << json_to_text(document);
}

const JsonDocumentType<VantrelCompatDocument>& VantrelCompatDocument::json_type() {
  using D = VantrelCompatDocument;
  // The strings are the public key names and the members are internal, so a member can be renamed
  // freely while a changed string breaks clients. As with the generated password, a missing
  // tarnidKey arrives as an empty one, with no sign that it was left out.
  static const JsonDocumentType<D> type(
      "VantrelCompatDocument", JsonUnknownKeys::Skip,
      {
          json_field<&D::tarnid_login_enabled>("tarnidLoginEnabled"),
          json_field<&D::tarnid_key>("tarnidKey").defaulted().never_written(),
      });
  return type;
}

void PrintTo(const VantrelCompatDocument& document, std::ostream* out) {
  *out << "VantrelCompatDocument " << json_to_text(document);
}

const JsonDocumentType<StartupRegistrationDocument>& StartupRegistrationDocument::json_type() {
  using D = StartupRegistrationDocument;
  static const JsonDocumentType<D> type("StartupRegistrationDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::enabled>("enabled")});
  return type;
}

const JsonDocumentType<UiLocaleDocument>& UiLocaleDocument::json_type() {
  using D = UiLocaleDocument;
  // The member is a plain string, so this table accepts any text as a locale; it holds no list of
  // known ones.
  static const JsonDocumentType<D> type("UiLocaleDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::locale>("locale")});
  return type;
}

const JsonDocumentType<SmtpSettingsDocument>& SmtpSettingsDocument::json_type() {
  using D = SmtpSettingsDocument;
  // The first four keys must be present; a body with just those decodes with username, password
  // and senderAddress empty. A client that sends back SmtpSettingsView gets the same empty
  // password, since passwordConfigured is an unknown key here and is skipped.
  static const JsonDocumentType<D> type(
      "SmtpSettingsDocument", JsonUnknownKeys::Skip,
      {
          json_field<&D::host>("host"),
          json_field<&D::port>("port"),
          json_field<&D::transport_security>("transportSecurity"),
          json_field<&D::auth_mode>("authMode"),
          json_field<&D::username>("username").defaulted(),
          json_field<&D::password>("password").defaulted().never_written(),
          json_field<&D::sender_address>("senderAddress").defaulted(),
      });
  return type;
}

void PrintTo(const SmtpSettingsDocument& document, std::ostream* out) {
  *out << "SmtpSettingsDocument " << json_to_text(document);
}

const JsonDocumentType<EnabledDocument>& EnabledDocument::json_type() {
  using D = EnabledDocument;
  static const JsonDocumentType<D> type("EnabledDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::enabled>("enabled")});
  return type;
}

const JsonDocumentType<CreateDocument>& CreateDocument::json_type() {
  using D = CreateDocument;
  // defaulted() names no value: the default is the member's own initialiser, here true. So
  // {"value":"a","action":"b"} creates an enabled rule, and changing the initialiser in the struct
  // changes what such a request means.
  static const JsonDocumentType<D> type("CreateDocument", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::value>("value"),
                                            json_field<&D::action>("action"),
                                            json_field<&D::enabled>("enabled").defaulted(),
                                        });
  return type;
}

const JsonDocumentType<UpdateDocument>& UpdateDocument::json_type() {
  using D = UpdateDocument;
  // Unlike in CreateDocument, enabled is required, so an update cannot switch a rule by leaving
  // the key out. Skip sets it apart from EnabledDocument, which has the same single key:
  // {"enabled":true,"value":"a"} decodes here and is refused there.
  static const JsonDocumentType<D> type("UpdateDocument", JsonUnknownKeys::Skip,
                                        {json_field<&D::enabled>("enabled")});
  return type;
}

// The answers are only written; should anything read them back, they are strict.

const JsonDocumentType<AccessControlRule>& access_control_rule_json_type() {
  using D = AccessControlRule;
  // A free function, because AccessControlRule is a core type without a json_type() of its own.
  // The JsonCodec specialisation in the header takes this function's address, which is how a rule
  // gets encoded inside another document.
  static const JsonDocumentType<D> type("AccessControlRuleDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::id>("id"),
                                            json_field<&D::value>("value"),
                                            json_field<&D::kind>("kind"),
                                            json_field<&D::action>("action"),
                                            json_field<&D::enabled>("enabled"),
                                        });
  return type;
}

const JsonDocumentType<AccessControlRuleListDocument>& AccessControlRuleListDocument::json_type() {
  using D = AccessControlRuleListDocument;
  // Each element goes through the JsonCodec specialisation of AccessControlRule, so a key added to
  // the rule's table appears in this list too.
  static const JsonDocumentType<D> type("AccessControlRuleListDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::rules>("rules")});
  return type;
}

const JsonDocumentType<VantrelCompatStatusDocument>& VantrelCompatStatusDocument::json_type() {
  using D = VantrelCompatStatusDocument;
  // tarnidKeyConfigured is a plain bool that whoever fills the document must set; nothing here
  // derives it from a stored key.
  static const JsonDocumentType<D> type(
      "VantrelCompatStatusDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::tarnid_login_enabled>("tarnidLoginEnabled"),
          json_field<&D::tarnid_key_configured>("tarnidKeyConfigured"),
      });
  return type;
}

const JsonDocumentType<RecoveryEmailStatusDocument>& RecoveryEmailStatusDocument::json_type() {
  using D = RecoveryEmailStatusDocument;
  // An empty optional is written as "address":null; the key itself is not dropped.
  static const JsonDocumentType<D> type("RecoveryEmailStatusDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::address>("address")});
  return type;
}

const JsonDocumentType<GeneratedPasswordStatusDocument>&
GeneratedPasswordStatusDocument::json_type() {
  using D = GeneratedPasswordStatusDocument;
  static const JsonDocumentType<D> type("GeneratedPasswordStatusDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::enabled>("enabled"),
                                            json_field<&D::secret_configured>("secretConfigured"),
                                        });
  return type;
}

const JsonDocumentType<SmtpSettingsView>& SmtpSettingsView::json_type() {
  using D = SmtpSettingsView;
  using R = SmtpRelay;
  // &D::host would have the type of a pointer to a member of SmtpRelay, the base that declares it,
  // so the document type cannot be deduced from it and is named explicitly as D. A member added to
  // SmtpRelay stays out of the answer until it is listed here. The key names match those of
  // SmtpSettingsDocument, although the member behind transportSecurity is called security.
  static const JsonDocumentType<D> type(
      "SmtpSettingsView", JsonUnknownKeys::Reject,
      {
          json_inherited_field<D, &R::host>("host"),
          json_inherited_field<D, &R::port>("port"),
          json_inherited_field<D, &R::security>("transportSecurity"),
          json_inherited_field<D, &R::auth_mode>("authMode"),
          json_inherited_field<D, &R::username>("username"),
          json_field<&D::password_configured>("passwordConfigured"),
          json_field<&D::sender_address>("senderAddress"),
      });
  return type;
}

const JsonDocumentType<SmtpTestResultDocument>& SmtpTestResultDocument::json_type() {
  using D = SmtpTestResultDocument;
  // The result is written as a word picked by the enumerator's position: Refused, the fifth, gives
  // "refused". A new enumerator therefore needs its word at the same place in
  // JsonWords<SmtpTestResult>.
  static const JsonDocumentType<D> type("SmtpTestResultDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::result>("result")});
  return type;
}

} // namespace kestrum::admin_api
