#include "documents/admin_api/limit_documents.hpp"

#include "json/json_words.hpp"

namespace kestrum::admin_api {

const JsonDocumentType<MinimumShareSettingsDocument>& MinimumShareSettingsDocument::json_type() {
  using D = MinimumShareSettingsDocument;
  static const JsonDocumentType<D> type("MinimumShareSettingsDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::ban_min_files>("banMinFiles"),
                                            json_field<&D::ban_min_bytes>("banMinBytes"),
                                            json_field<&D::leech_min_files>("leechMinFiles"),
                                            json_field<&D::leech_min_bytes>("leechMinBytes"),
                                            json_field<&D::grace_secs>("graceSecs"),
                                            json_field<&D::ban_combination>("banCombination"),
                                            json_field<&D::leech_combination>("leechCombination"),
                                        });
  return type;
}

const JsonDocumentType<ShareLimitSettingsDocument>& ShareLimitSettingsDocument::json_type() {
  using D = ShareLimitSettingsDocument;
  static const JsonDocumentType<D> type(
      "ShareLimitSettingsDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::per_user_cap>("perUserCap"),
          json_field<&D::server_total_cap>("serverTotalCap"),
          json_field<&D::share_search_paused>("shareSearchPaused").defaulted(),
      });
  return type;
}

const JsonDocumentType<LoggingSettingsDocument>& LoggingSettingsDocument::json_type() {
  using D = LoggingSettingsDocument;
  static const JsonDocumentType<D> type(
      "LoggingSettingsDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::retention_days>("retentionDays"),
          json_field<&D::wallop_server_bans>("wallopServerBans").defaulted(),
      });
  return type;
}

const JsonDocumentType<BanSettingsDocument>& BanSettingsDocument::json_type() {
  using D = BanSettingsDocument;
  static const JsonDocumentType<D> type(
      "BanSettingsDocument", JsonUnknownKeys::Reject,
      {json_field<&D::default_ban_timeout_secs>("defaultBanTimeoutSecs")});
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

const JsonDocumentType<PrivateMessageSettingsDocument>&
PrivateMessageSettingsDocument::json_type() {
  using D = PrivateMessageSettingsDocument;
  static const JsonDocumentType<D> type("PrivateMessageSettingsDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::byte_limit>("byteLimit")});
  return type;
}

const JsonDocumentType<TransferRequestSettingsDocument>&
TransferRequestSettingsDocument::json_type() {
  using D = TransferRequestSettingsDocument;
  static const JsonDocumentType<D> type("TransferRequestSettingsDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::enabled>("enabled"),
                                            json_field<&D::window_minutes>("windowMinutes"),
                                            json_field<&D::request_count>("requestCount"),
                                            json_field<&D::block_duration>("blockDuration"),
                                            json_field<&D::block_unit>("blockUnit"),
                                            json_field<&D::method>("method").defaulted(),
                                            json_field<&D::ban_minutes>("banMinutes").defaulted(),
                                        });
  return type;
}

} // namespace kestrum::admin_api
