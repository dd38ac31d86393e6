#pragma once

// The preview report of an import and the channel entry of a folder scan, as the
// administration API answers them: value trees, so every object's keys come out in byte
// order; lists keep their own order. A section the selection has no part for is left out
// of the report (not written as null). Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "documents/admin_api/admin_api_words.hpp"
#include "json/json_value.hpp"

namespace kestrum {

struct SettingsImportSummary {
  std::vector<std::string> overwritten;
  std::uint64_t channels_to_create = 0;
  std::vector<std::string> warnings;
};

struct OverwrittenUser {
  std::string name;
  std::string new_name;
  std::uint8_t level = 0;
  std::uint8_t new_level = 0;
};

struct NotImportedUser {
  std::uint64_t line = 0;
  std::optional<std::string> name; // null when the line has no readable name
  std::string reason;
};

struct UsersImportSummary {
  std::optional<std::string> layout; // left out when none
  std::uint64_t imported = 0;
  std::uint64_t added = 0;
  std::vector<OverwrittenUser> overwritten;
  std::vector<NotImportedUser> not_imported;
  std::vector<std::string> password_reissue;
  std::uint64_t cleared_leech_activity = 0;
  // Accounts whose stored password is the empty one: the first login that names one
  // claims it with the password it gives ("claimable").
  std::uint64_t claimable = 0;
};

// The "bans" and "links" sections.
struct RecordsImportSummary {
  std::uint64_t imported = 0;
  std::uint64_t added = 0;
  std::vector<std::string> overwritten;
  std::optional<std::uint64_t> skipped; // left out when none
};

struct ChannelsImportSummary {
  std::optional<std::string> layout;
  std::uint64_t imported = 0;
  std::uint64_t added = 0;
  std::vector<std::string> overwritten;
  std::vector<std::string> unused_motd_files;
};

struct VantrelImportReport {
  std::vector<ImportTarget> targets; // in the order of the previewed selection
  bool restart_required = false;
  std::optional<SettingsImportSummary> settings;
  std::optional<UsersImportSummary> users;
  std::optional<RecordsImportSummary> bans;
  std::optional<ChannelsImportSummary> channels;
  std::optional<RecordsImportSummary> links;
};

[[nodiscard]] JsonValue to_json_value(const VantrelImportReport& report);

struct ScannedChannel {
  std::string name;
  std::string topic;
  std::uint16_t member_limit = 0;
  std::uint8_t level = 0;
};

[[nodiscard]] JsonValue to_json_value(const ScannedChannel& channel);

} // namespace kestrum
