#pragma once

// The settings documents of the limits (settings_documents.hpp gives the reading and
// writing rules and the marks used here). All refuse unknown keys.
//
//   MinimumShareSettingsDocument  banMinFiles, banMinBytes, leechMinFiles,
//                             leechMinBytes u64 optional (none: no threshold, written
//                             null; 0 is a threshold), graceSecs u64, banCombination and
//                             leechCombination "or"|"and"
//   ShareLimitSettingsDocument  perUserCap, serverTotalCap u64 optional (none: no cap,
//                             written null), shareSearchPaused bool default false
//   LoggingSettingsDocument   retentionDays u32, wallopServerBans bool opt-end (the
//                             handler fills it for writing)
//   BanSettingsDocument       defaultBanTimeoutSecs u64
//   UserIdBlacklistDocument   enabled bool, fragments [string]
//   PasswordRulesSettingsDocument  minimumLengthEnabled bool, minimumLength u8,
//                             deniedPasswords [string] (a list of words to refuse, not a
//                             secret)
//   PrivateMessageSettingsDocument  byteLimit u16
//   TransferRequestSettingsDocument  enabled bool, windowMinutes u32, requestCount u32,
//                             blockDuration u32, blockUnit "minutes"|"hours"|"days",
//                             method "block"|"leech"|"ban" default "block", banMinutes
//                             u32 default 60
// Lists keep order, repeats and empty texts as sent. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "documents/force_enter_settings.hpp"
#include "json/json_document.hpp"

namespace kestrum::admin_api {

struct MinimumShareSettingsDocument {
  std::optional<std::uint64_t> ban_min_files;
  std::optional<std::uint64_t> ban_min_bytes;
  std::optional<std::uint64_t> leech_min_files;
  std::optional<std::uint64_t> leech_min_bytes;
  std::uint64_t grace_secs = 0;
  MinShareCombination ban_combination = MinShareCombination::Or;
  MinShareCombination leech_combination = MinShareCombination::Or;

  friend bool operator==(const MinimumShareSettingsDocument&,
                         const MinimumShareSettingsDocument&) = default;
  static const JsonDocumentType<MinimumShareSettingsDocument>& json_type();
};

struct ShareLimitSettingsDocument {
  std::optional<std::uint64_t> per_user_cap;
  std::optional<std::uint64_t> server_total_cap;
  bool share_search_paused = false;

  friend bool operator==(const ShareLimitSettingsDocument&,
                         const ShareLimitSettingsDocument&) = default;
  static const JsonDocumentType<ShareLimitSettingsDocument>& json_type();
};

struct LoggingSettingsDocument {
  std::uint32_t retention_days = 0;
  std::optional<bool> wallop_server_bans;

  friend bool operator==(const LoggingSettingsDocument&, const LoggingSettingsDocument&) = default;
  static const JsonDocumentType<LoggingSettingsDocument>& json_type();
};

struct BanSettingsDocument {
  std::uint64_t default_ban_timeout_secs = 0;

  friend bool operator==(const BanSettingsDocument&, const BanSettingsDocument&) = default;
  static const JsonDocumentType<BanSettingsDocument>& json_type();
};

struct UserIdBlacklistDocument {
  bool enabled = false;
  std::vector<std::string> fragments;

  friend bool operator==(const UserIdBlacklistDocument&, const UserIdBlacklistDocument&) = default;
  static const JsonDocumentType<UserIdBlacklistDocument>& json_type();
};

struct PasswordRulesSettingsDocument {
  bool minimum_length_enabled = false;
  std::uint8_t minimum_length = 0;
  std::vector<std::string> denied_passwords;

  friend bool operator==(const PasswordRulesSettingsDocument&,
                         const PasswordRulesSettingsDocument&) = default;
  static const JsonDocumentType<PasswordRulesSettingsDocument>& json_type();
};

struct PrivateMessageSettingsDocument {
  std::uint16_t byte_limit = 0;

  friend bool operator==(const PrivateMessageSettingsDocument&,
                         const PrivateMessageSettingsDocument&) = default;
  static const JsonDocumentType<PrivateMessageSettingsDocument>& json_type();
};

struct TransferRequestSettingsDocument {
  bool enabled = false;
  std::uint32_t window_minutes = 0;
  std::uint32_t request_count = 0;
  std::uint32_t block_duration = 0;
  TransferRequestBlockUnit block_unit = TransferRequestBlockUnit::Minutes;
  TransferRequestBlockMethod method = TransferRequestBlockMethod::Block;
  std::uint32_t ban_minutes = 60;

  friend bool operator==(const TransferRequestSettingsDocument&,
                         const TransferRequestSettingsDocument&) = default;
  static const JsonDocumentType<TransferRequestSettingsDocument>& json_type();
};

} // namespace kestrum::admin_api
