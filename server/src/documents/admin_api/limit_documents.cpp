/*
 * Declares the JSON field tables of three limit settings, each built on the first call of its
 * json_type and then shared by reference.
 */
#include "documents/admin_api/limit_documents.hpp"

#include "json/json_words.hpp"

namespace kestrum::admin_api {

const JsonDocumentType<LoggingSettingsDocument>& LoggingSettingsDocument::json_type() {
  using D = LoggingSettingsDocument;
  // "wallopServerBans" reads as none when absent, and as the last field it may also be left off
  // the sequence form, so a one-element sequence is enough.
  static const JsonDocumentType<D> type(
      "LoggingSettingsDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::retention_days>("retentionDays"),
          json_field<&D::wallop_server_bans>("wallopServerBans").defaulted(),
      });
  return type;
}

const JsonDocumentType<UserIdBlacklistDocument>& UserIdBlacklistDocument::json_type() {
  using D = UserIdBlacklistDocument;
  static const JsonDocumentType<D> type("UserIdBlacklistDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::enabled>("enabled"),
                                            json_field<&D::fragments>("fragments"),
                                        });
  return type;
}

// "minimumLength" is required even when "minimumLengthEnabled" is false, and its one-byte member
// caps it at 255.
const JsonDocumentType<PasswordRulesSettingsDocument>& PasswordRulesSettingsDocument::json_type() {
  using D = PasswordRulesSettingsDocument;
  static const JsonDocumentType<D> type(
      "PasswordRulesSettingsDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::minimum_length_enabled>("minimumLengthEnabled"),
          json_field<&D::minimum_length>("minimumLength"),
          json_field<&D::denied_passwords>("deniedPasswords"),
      });
  return type;
}

} // namespace kestrum::admin_api
