#pragma once

// Operator notices: the vocabulary every notice to moderators and above is built from
// (its kind and the names of its structured fields), and the one operator-notice
// setting, `wallop_server_bans` ("Notify server bans"): whether bans the server makes
// itself (download and queue floods, access rules) and bans received from linked servers
// are announced to moderators and above and in the operator notices. On by default.
//
// NoticeKind and NoticeField are stored as one byte, their index, which never changes;
// in JSON they are written as their names (JSON strings, json_words.hpp).
//
// The setting lives in three places: the stored document of section "operator_notices"
// (StoredOperatorNoticeSettings), the live flag (OperatorNoticeSettings) read by the
// code that announces bans, and the administration's logging settings.
//
//   StoredOperatorNoticeSettings  {"wallopServerBans": bool}, a JSON object; the key
//     absent counts as true; other keys are ignored on reading and kept on writing; the
//     key given twice, a value that is not a boolean (null included), or a text that is
//     not a JSON object is InvalidDocument.
//
// The section follows the revision rule (first write revision 1, then old + 1) but is
// written without an expected-revision check; it is written only inside the settings
// apply transaction, so writes are serialised by the database.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_document.hpp"
#include "json/json_words.hpp"
#include "persistence/database/database.hpp"
#include "persistence/settings/open_nap_settings_error.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

inline constexpr std::string_view kOperatorNoticesSection = "operator_notices";

// What a notice is about. The index is the stored byte.
enum class NoticeKind : std::uint8_t {
  LevelChange,
  Muzzle,
  MuzzleClear,
  Cloak,
  CloakClear,
  Kill,
  GhostKill,
  Nuke,
  MinShareKill,
  BanAdd,
  BanRemove,
  BanExpire,
  BanExpiryChange,
  BanReasonChange,
  BanConnect,
  Register,
  Unregister,
  PasswordChange,
  SpeedChange,
  PortChange,
  Flood,
  FriendLogin,
  FriendAdd,
  FriendRemove,
  ConfigChange,
  ChannelCreate,
  ChannelDrop,
  ChannelClear,
  ChannelMode,
  ChannelTopic,
  ChannelOperatorAdd,
  ChannelOperatorRemove,
  ChannelBanAdd,
  ChannelBanRemove,
  ChannelBanClear,
  ServerLink,
  ServerDelink,
  ServerKill,
  ServerRemove,
  PingAll,
  PingReply,
  LinkLost,
  LinkLostVia,
  LinkRelink,
  LinkConnectFailed,
  LinkOutbound,
  LinkLoggingIn,
  LinkRefused,
  LinkNoReply,
  LinkBadVersion,
  LinkMaxServers,
  LinkNotListed,
  LinkDisabled,
  LinkInvalidHandle,
  LinkDuplicateConsole,
  LinkInvalidIp,
  LinkInvalidPassword,
  LinkInbound,
  LinkThrough,
  LinkInvalidParent,
  LinkDuplicateHandle,
  LinkStalled,
  LinkAnswering,
};

template <>
struct JsonWords<NoticeKind> {
  static constexpr std::array<std::string_view, 63> words{
      "levelChange",
      "muzzle",
      "muzzleClear",
      "cloak",
      "cloakClear",
      "kill",
      "ghostKill",
      "nuke",
      "minShareKill",
      "banAdd",
      "banRemove",
      "banExpire",
      "banExpiryChange",
      "banReasonChange",
      "banConnect",
      "register",
      "unregister",
      "passwordChange",
      "speedChange",
      "portChange",
      "flood",
      "friendLogin",
      "friendAdd",
      "friendRemove",
      "configChange",
      "channelCreate",
      "channelDrop",
      "channelClear",
      "channelMode",
      "channelTopic",
      "channelOperatorAdd",
      "channelOperatorRemove",
      "channelBanAdd",
      "channelBanRemove",
      "channelBanClear",
      "serverLink",
      "serverDelink",
      "serverKill",
      "serverRemove",
      "pingAll",
      "pingReply",
      "linkLost",
      "linkLostVia",
      "linkRelink",
      "linkConnectFailed",
      "linkOutbound",
      "linkLoggingIn",
      "linkRefused",
      "linkNoReply",
      "linkBadVersion",
      "linkMaxServers",
      "linkNotListed",
      "linkDisabled",
      "linkInvalidHandle",
      "linkDuplicateConsole",
      "linkInvalidIp",
      "linkInvalidPassword",
      "linkInbound",
      "linkThrough",
      "linkInvalidParent",
      "linkDuplicateHandle",
      "linkStalled",
      "linkAnswering",
  };
};

// The name of a structured field of a notice. The index is the stored byte.
enum class NoticeField : std::uint8_t {
  Reason,
  Level,
  Channel,
  Expiry,
  Speed,
  Ban,
  Mode,
  Topic,
  Value,
  Elapsed,
  Via,
  Ip,
  Version,
  Limit,
  Handle,
  Files,
  Size,
  Client,
};

template <>
struct JsonWords<NoticeField> {
  static constexpr std::array<std::string_view, 18> words{
      "reason",  "level", "channel", "expiry",  "speed", "ban",    "mode",  "topic", "value",
      "elapsed", "via",   "ip",      "version", "limit", "handle", "files", "size",  "client",
  };
};

// The byte a kind or a field is stored and carried as (NoticeFields, texts/notice_frames.hpp).
[[nodiscard]] constexpr std::uint8_t notice_kind_id(NoticeKind kind) noexcept {
  return static_cast<std::uint8_t>(kind);
}
[[nodiscard]] constexpr std::uint8_t notice_field_id(NoticeField field) noexcept {
  return static_cast<std::uint8_t>(field);
}

// "levelChange", "channelOperatorAdd", ... / "reason", "ip", ...
[[nodiscard]] std::string_view notice_kind_name(NoticeKind kind) noexcept;
[[nodiscard]] std::string_view notice_field_name(NoticeField field) noexcept;
// The kind or field stored as `index`; none for an index beyond the vocabulary.
[[nodiscard]] std::optional<NoticeKind> notice_kind_from_index(std::uint8_t index) noexcept;
[[nodiscard]] std::optional<NoticeField> notice_field_from_index(std::uint8_t index) noexcept;

// The live flag, shared by reference between the service, the administration state and
// the announcing code. Readers and writers never block (an atomic flag). The announcing
// code holds the flag itself (`flag_cell`), so a change saved through the administration
// reaches the next announcement without a restart.
class OperatorNoticeSettings {
public:
  explicit OperatorNoticeSettings(bool wallop_server_bans = true)
      : wallop_server_bans_(std::make_shared<std::atomic<bool>>(wallop_server_bans)) {}
  OperatorNoticeSettings(const OperatorNoticeSettings&) = delete;
  OperatorNoticeSettings& operator=(const OperatorNoticeSettings&) = delete;

  // True: server-made bans are announced.
  [[nodiscard]] bool wallop_server_bans() const noexcept {
    return wallop_server_bans_->load(std::memory_order_relaxed);
  }
  void set_wallop_server_bans(bool value) noexcept {
    wallop_server_bans_->store(value, std::memory_order_relaxed);
  }
  // The flag itself, never null: what readers elsewhere keep to follow every change.
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& flag_cell() const noexcept {
    return wallop_server_bans_;
  }

private:
  std::shared_ptr<std::atomic<bool>> wallop_server_bans_;
};

struct StoredOperatorNoticeSettings {
  bool wallop_server_bans = true;

  friend bool operator==(const StoredOperatorNoticeSettings&,
                         const StoredOperatorNoticeSettings&) = default;
  static const JsonDocumentType<StoredOperatorNoticeSettings>& json_type();
};

// A struct with a `kind` plus the field of the two wrapping kinds:
//   InvalidDocument  the stored text is not a usable document (see above)
//   InvalidUpdater   the actor text is empty, holds a control character (below U+0020
//                    or U+007F..U+009F) or is not UTF-8
//   Storage          `storage`: the connection to the main database could not be opened
//   Sqlite           `sqlite`: a statement failed
// Display texts: "operator notice settings document is invalid", "operator notice
// settings updater is invalid", and for the wrapping kinds the wrapped error's text.
struct OperatorNoticeSettingsError {
  enum class Kind : std::uint8_t { InvalidDocument, InvalidUpdater, Storage, Sqlite };

  Kind kind = Kind::InvalidDocument;
  AccountStoreError storage; // Storage
  SqliteError sqlite;        // Sqlite

  friend bool operator==(const OperatorNoticeSettingsError&,
                         const OperatorNoticeSettingsError&) = default;
};

[[nodiscard]] std::string error_text(const OperatorNoticeSettingsError& error);
// `InvalidDocument`, `Storage(<wrapped debug>)`, `Sqlite(<wrapped debug>)`, ...
[[nodiscard]] std::string error_debug(const OperatorNoticeSettingsError& error);

// The stored flag: true without a row, else the document's value (InvalidDocument when
// unusable); Sqlite when the statement fails.
[[nodiscard]] std::expected<bool, OperatorNoticeSettingsError>
read_operator_notice_settings(Connection& connection);

// The start-up load: opens its own connection, reads the section and builds the live
// flag. Never fails: any error (Storage for the connection) gives true and one line
// "KESTRUM_OPERATOR_NOTICE_SETTINGS_DEGRADED error=<display text>". Blocking.
[[nodiscard]] std::shared_ptr<OperatorNoticeSettings>
load_operator_notice_settings(const Database& database);

// Stores `wallop_server_bans` with `actor` on the caller's connection, inside its
// transaction: the actor is checked before any statement runs (InvalidUpdater); the
// stored object (an empty one without a row) gets "wallopServerBans" added or replaced,
// every other key kept, and is upserted as compact JSON with its keys in byte order. A
// stored text that is not a JSON object is InvalidDocument and is not overwritten.
[[nodiscard]] std::expected<void, OperatorNoticeSettingsError>
save_operator_notice_settings(Connection& connection, bool wallop_server_bans,
                              std::string_view actor);

// The operator-notice step of an OpenNap settings apply that carries a new flag, run
// after the runtime sections are written and before the commit: the save above; on
// failure the line "KESTRUM_OPERATOR_NOTICE_SETTINGS_DEGRADED save error=<display text>"
// and InvalidStoredSettings, so that the apply commits nothing.
[[nodiscard]] std::expected<void, OpenNapSettingsError>
apply_operator_notice_settings(Connection& connection, bool wallop_server_bans,
                               std::string_view actor);

} // namespace kestrum
