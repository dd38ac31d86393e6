#pragma once

// The settings documents of the limits that are not rows of the settings keys
// (settings_documents.hpp gives the reading and writing rules and the marks used here;
// settings_key_documents.hpp the documents of the private-message limit, bans, the
// transfer-request limit, share limits and minimum share). All refuse unknown keys.
//
//   LoggingSettingsDocument   retentionDays u32, wallopServerBans bool opt-end (the
//                             handler fills it for writing)
//   UserIdBlacklistDocument   enabled bool, fragments [string]
//   PasswordRulesSettingsDocument  minimumLengthEnabled bool, minimumLength u8,
//                             deniedPasswords [string] (a list of words to refuse, not a
//                             secret)
// Lists keep order, repeats and empty texts as sent. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_document.hpp"

namespace kestrum::admin_api {

struct LoggingSettingsDocument {
  std::uint32_t retention_days = 0;
  std::optional<bool> wallop_server_bans;

  friend bool operator==(const LoggingSettingsDocument&, const LoggingSettingsDocument&) = default;
  static const JsonDocumentType<LoggingSettingsDocument>& json_type();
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

} // namespace kestrum::admin_api
