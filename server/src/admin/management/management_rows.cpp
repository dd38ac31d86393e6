#include "admin/management/management_rows.hpp"

#include <array>

#include "core/utc_millis.hpp"

namespace kestrum {

const JsonDocumentType<OnlineUserRow>& OnlineUserRow::json_type() {
  using D = OnlineUserRow;
  static const JsonDocumentType<D> type("OnlineUserRow", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::id>("id"),
                                            json_field<&D::name>("name"),
                                            json_field<&D::level_name>("levelName"),
                                            json_field<&D::level>("level"),
                                            json_field<&D::shared_file_count>("sharedFileCount"),
                                            json_field<&D::shared_bytes>("sharedBytes"),
                                            json_field<&D::client_software>("clientSoftware"),
                                            json_field<&D::reported_speed>("reportedSpeed"),
                                            json_field<&D::ip_address>("ipAddress"),
                                            json_field<&D::server_name>("serverName"),
                                            json_field<&D::muzzled>("muzzled"),
                                            json_field<&D::cloaked>("cloaked"),
                                            json_field<&D::terminal_count>("terminalCount"),
                                            json_field<&D::local>("local"),
                                        });
  return type;
}

const JsonDocumentType<RegisteredTransferFigures>& RegisteredTransferFigures::json_type() {
  using D = RegisteredTransferFigures;
  static const JsonDocumentType<D> type("RegisteredTransferFigures", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::downloads>("downloads"),
                                            json_field<&D::uploads>("uploads"),
                                        });
  return type;
}

const JsonDocumentType<BackupFigures>& backup_figures_json_type() {
  using D = BackupFigures;
  static const JsonDocumentType<D> type("RegisteredBackupFigures", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::usage>("usage"),
                                            json_field<&D::assist>("assist"),
                                            json_field<&D::restore>("restore"),
                                            json_field<&D::score>("score"),
                                        });
  return type;
}

const JsonDocumentType<RegisteredUserRow>& RegisteredUserRow::json_type() {
  using D = RegisteredUserRow;
  static const JsonDocumentType<D> type("RegisteredUserRow", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::id>("id"),
                                            json_field<&D::username>("username"),
                                            json_field<&D::level_name>("levelName"),
                                            json_field<&D::level>("level"),
                                            json_field<&D::point_balance>("pointBalance"),
                                            json_field<&D::transfer>("transfer"),
                                            json_field<&D::last_ip_address>("lastIpAddress"),
                                            json_field<&D::last_visit_utc>("lastVisitUtc"),
                                            json_field<&D::online_rate>("onlineRate"),
                                            json_field<&D::is_friend>("isFriend"),
                                            json_field<&D::muzzled>("muzzled"),
                                            json_field<&D::cloaked>("cloaked"),
                                            json_field<&D::password_unset>("passwordUnset"),
                                            json_field<&D::backup>("backup"),
                                        });
  return type;
}

const JsonDocumentType<LinkedServerRow>& LinkedServerRow::json_type() {
  using D = LinkedServerRow;
  static const JsonDocumentType<D> type("LinkedServerRow", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::id>("id"),
                                            json_field<&D::hostname>("hostname"),
                                            json_field<&D::port>("port"),
                                            json_field<&D::state>("state"),
                                            json_field<&D::state_via>("stateVia"),
                                            json_field<&D::last_error>("lastError"),
                                            json_field<&D::user_count>("userCount"),
                                            json_field<&D::file_count>("fileCount"),
                                            json_field<&D::total_bytes>("totalBytes"),
                                            json_field<&D::connected_seconds>("connectedSeconds"),
                                            json_field<&D::accounts_left_out>("accountsLeftOut"),
                                            json_field<&D::accounts_pending>("accountsPending"),
                                            json_field<&D::auth_mode>("authMode"),
                                            json_field<&D::reconnect_at_utc>("reconnectAtUtc"),
                                            json_field<&D::comment>("comment"),
                                            json_field<&D::enabled>("enabled"),
                                            json_field<&D::has_password>("hasPassword"),
                                            json_field<&D::lan_override_ip>("lanOverrideIp"),
                                            json_field<&D::compression_mode>("compressionMode"),
                                            json_field<&D::auto_reconnect>("autoReconnect"),
                                            json_field<&D::reconnect_seconds>("reconnectSeconds"),
                                            json_field<&D::redirect_target>("redirectTarget"),
                                            json_field<&D::tls_fingerprint>("tlsFingerprint"),
                                        });
  return type;
}

const JsonDocumentType<BanPageRow>& ban_row_json_type() {
  using D = BanPageRow;
  static const JsonDocumentType<D> type("BanRow", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::hex_id>("id"),
                                            json_field<&D::username>("username"),
                                            json_field<&D::ip_address>("ipAddress"),
                                            json_field<&D::banned_at_utc>("bannedAtUtc"),
                                            json_field<&D::expires_at_utc>("expiresAtUtc"),
                                            json_field<&D::reason>("reason"),
                                        });
  return type;
}

const JsonDocumentType<ChannelStateFlags>& ChannelStateFlags::json_type() {
  using D = ChannelStateFlags;
  static const JsonDocumentType<D> type("ChannelStateFlags", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::registered>("registered"),
                                            json_field<&D::moderated>("moderated"),
                                            json_field<&D::is_private>("private"),
                                            json_field<&D::topic_changeable>("topicChangeable"),
                                            json_field<&D::anonymous>("anonymous"),
                                        });
  return type;
}

const JsonDocumentType<ChannelRow>& ChannelRow::json_type() {
  using D = ChannelRow;
  static const JsonDocumentType<D> type(
      "ChannelRow", JsonUnknownKeys::Reject,
      {
          json_field<&D::id>("id"),
          json_field<&D::name>("name"),
          json_field<&D::capacity>("capacity"),
          json_field<&D::required_level_name>("requiredLevelName"),
          json_field<&D::required_level>("requiredLevel"),
          json_field<&D::is_private>("private"),
          json_field<&D::member_count>("memberCount"),
          json_field<&D::state>("state"),
          json_field<&D::topic>("topic"),
          json_field<&D::motd>("motd"),
          json_field<&D::motd_editable>("motdEditable"),
          json_field<&D::motd_payload_size>("motdPayloadSize"),
          json_field<&D::topic_payload_size>("topicPayloadSize"),
          json_field<&D::payload_limit>("payloadLimit"),
          json_field<&D::bans>("bans"),
          json_field<&D::operators>("operators"),
          json_field<&D::voices>("voices"),
      });
  return type;
}

std::string_view reported_speed_word(std::uint8_t code) noexcept {
  static constexpr std::array<std::string_view, 10> words{
      "14.4", "28.8", "33.6", "56K", "ISDN-64K", "ISDN-128K", "Cable", "DSL", "T1", "T3"};
  if (code >= 1 && code <= words.size()) {
    return words[code - 1];
  }
  return "Unknown";
}

} // namespace kestrum
