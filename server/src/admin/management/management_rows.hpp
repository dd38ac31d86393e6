#pragma once

// The row documents of the five management lists and the page answer that carries
// them. Written compactly with the keys in the order below; a value that may be unknown
// is written as null, never left out.
//
//   OnlineUserRow      id, name, levelName, level, sharedFileCount, sharedBytes,
//                      clientSoftware, reportedSpeed, ipAddress, serverName, muzzled,
//                      cloaked, terminalCount, local
//   RegisteredUserRow  id (32 upper-case hexadecimal digits), username, levelName,
//                      level, pointBalance, transfer {downloads, uploads},
//                      lastIpAddress, lastVisitUtc, onlineRate, isFriend, muzzled,
//                      cloaked, passwordUnset, backup {usage, assist, restore, score}
//                      or null
//   LinkedServerRow    id, hostname, port, state, stateVia, lastError, userCount,
//                      fileCount, totalBytes, connectedSeconds, authMode,
//                      reconnectAtUtc, comment, enabled, hasPassword, lanOverrideIp,
//                      compressionMode, autoReconnect, reconnectSeconds,
//                      redirectTarget, tlsFingerprint
//   BanRow             id (upper-case hexadecimal), username, ipAddress, bannedAtUtc,
//                      expiresAtUtc, reason
//   ChannelRow         id, name, capacity, requiredLevelName, requiredLevel, private,
//                      memberCount, state {registered, moderated, private,
//                      topicChangeable, anonymous}, topic, motd, motdEditable,
//                      motdPayloadSize, topicPayloadSize, payloadLimit, bans,
//                      operators, voices
//
// The page: {"rows":[...],"nextCursor":text or null,"totalCount":n,"observedAtUtc":
// "YYYY-MM-DDTHH:MM:SSZ"}. reported_speed_word names the link speed codes 1 to 10;
// any other code is "Unknown". Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_document.hpp"
#include "persistence/access/ban_rows.hpp"
#include "persistence/accounts/backup_figures.hpp"

namespace kestrum {

struct OnlineUserRow {
  std::string id;
  std::string name;
  std::string level_name;
  std::uint8_t level = 0;
  std::uint64_t shared_file_count = 0;
  // None (null): no byte total is known, as for a user on a linked server, whose link
  // reports its file count alone.
  std::optional<std::uint64_t> shared_bytes;
  std::string client_software;
  std::string reported_speed;
  std::optional<std::string> ip_address;
  std::string server_name;
  std::optional<bool> muzzled;
  bool cloaked = false;
  std::uint32_t terminal_count = 0;
  bool local = true;

  friend bool operator==(const OnlineUserRow&, const OnlineUserRow&) = default;
  static const JsonDocumentType<OnlineUserRow>& json_type();
};

struct RegisteredTransferFigures {
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;

  friend bool operator==(const RegisteredTransferFigures&,
                         const RegisteredTransferFigures&) = default;
  static const JsonDocumentType<RegisteredTransferFigures>& json_type();
};

// The registry's backup figures as the row's "backup" object.
[[nodiscard]] const JsonDocumentType<BackupFigures>& backup_figures_json_type();

template <>
struct JsonCodec<BackupFigures> : JsonDocumentCodec<BackupFigures, &backup_figures_json_type> {};

struct RegisteredUserRow {
  std::string id;
  std::string username;
  std::string level_name;
  std::uint8_t level = 0;
  std::int64_t point_balance = 0;
  RegisteredTransferFigures transfer;
  std::optional<std::string> last_ip_address;
  std::optional<std::string> last_visit_utc;
  std::optional<double> online_rate;
  bool is_friend = false;
  bool muzzled = false;
  bool cloaked = false;
  bool password_unset = false;
  // None (null): the backup registry has no owner of this account, or the exchange is
  // off. An account that never joined the exchange shows no figures, rather than four
  // zeros that would read as an owner's who earned nothing.
  std::optional<BackupFigures> backup;

  friend bool operator==(const RegisteredUserRow&, const RegisteredUserRow&) = default;
  static const JsonDocumentType<RegisteredUserRow>& json_type();
};

struct LinkedServerRow {
  std::string id;
  std::string hostname;
  std::uint16_t port = 0;
  std::optional<std::string> state;
  std::optional<std::string> state_via;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> user_count;
  std::optional<std::uint64_t> file_count;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> connected_seconds;
  std::optional<std::uint64_t> accounts_left_out;
  std::optional<std::uint64_t> accounts_pending;
  std::string auth_mode;
  std::optional<std::string> reconnect_at_utc;
  std::string comment;
  bool enabled = false;
  bool has_password = false;
  std::optional<std::string> lan_override_ip;
  std::string compression_mode;
  bool auto_reconnect = true;
  std::uint64_t reconnect_seconds = 60;
  bool redirect_target = true;
  std::optional<std::string> tls_fingerprint;

  friend bool operator==(const LinkedServerRow&, const LinkedServerRow&) = default;
  static const JsonDocumentType<LinkedServerRow>& json_type();
};

// A row of the bans list is the store's page row: its "id" is the upper-case hexadecimal
// id, and the raw id is not written.
[[nodiscard]] const JsonDocumentType<BanPageRow>& ban_row_json_type();

template <>
struct JsonCodec<BanPageRow> : JsonDocumentCodec<BanPageRow, &ban_row_json_type> {};

struct ChannelStateFlags {
  bool registered = false;
  bool moderated = false;
  bool is_private = false;
  bool topic_changeable = false;
  bool anonymous = false;

  friend bool operator==(const ChannelStateFlags&, const ChannelStateFlags&) = default;
  static const JsonDocumentType<ChannelStateFlags>& json_type();
};

struct ChannelRow {
  std::string id;
  std::string name;
  std::optional<std::uint16_t> capacity;
  std::string required_level_name;
  std::string required_level;
  bool is_private = false;
  std::uint64_t member_count = 0;
  ChannelStateFlags state;
  std::string topic;
  std::string motd;
  bool motd_editable = false;
  std::optional<std::uint64_t> motd_payload_size;
  std::optional<std::uint64_t> topic_payload_size;
  std::uint64_t payload_limit = 0;
  std::vector<std::string> bans;
  std::vector<std::string> operators;
  std::vector<std::string> voices;

  friend bool operator==(const ChannelRow&, const ChannelRow&) = default;
  static const JsonDocumentType<ChannelRow>& json_type();
};

// "14.4", "28.8", "33.6", "56K", "ISDN-64K", "ISDN-128K", "Cable", "DSL", "T1", "T3"
// for the codes 1 to 10; "Unknown" otherwise.
[[nodiscard]] std::string_view reported_speed_word(std::uint8_t code) noexcept;


// The page answer: rows written by their document, the cursor or null, the total.
template <class Row>
[[nodiscard]] std::string list_page_text(const std::vector<Row>& rows,
                                         const std::optional<std::string>& next_cursor,
                                         std::uint64_t total_count, std::string_view observed_at) {
  std::string text = "{\"rows\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      text.push_back(',');
    }
    JsonCodec<Row>::write(text, rows[i]);
  }
  text += "],\"nextCursor\":";
  JsonCodec<std::optional<std::string>>::write(text, next_cursor);
  text += ",\"totalCount\":";
  JsonCodec<std::uint64_t>::write(text, total_count);
  text += ",\"observedAtUtc\":";
  JsonCodec<std::string>::write(text, std::string(observed_at));
  text.push_back('}');
  return text;
}

} // namespace kestrum
