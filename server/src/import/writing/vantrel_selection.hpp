#pragma once

// A reviewed import, selected against a database that may be in service: the reviewed
// files parsed, the settings planned on the target's current state, which users are
// written (new or over a present account) and which are not and why, the bans, the
// registered channels and the linked servers with what each replaces, and the settings
// areas overwritten. The
// fingerprint of a selection is what the administrator confirms; every apply selects
// again and compares it, so any change since the review imports nothing. The report is
// the document that the applied import's audit row keeps. Reads the target only;
// blocking database work and Argon2id hashing (the configuration's LoginPass).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "documents/admin_api/admin_api_words.hpp"
#include "import/errors/vantrel_import_error.hpp"
#include "import/plan/vantrel_prepare.hpp"
#include "import/plan/vantrel_restart_request.hpp"
#include "import/writing/vantrel_settings_selection.hpp"
#include "import/plan/vantrel_source.hpp"
#include "json/json_value.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

using ReviewedFiles = std::map<std::string, std::vector<std::uint8_t>>;

struct NotImportedUserEntry {
  std::optional<std::string> name; // none when the line cannot be read back
  std::string reason;              // "duplicate-name", "reserved-name", ...
  std::uint64_t line = 0;
  friend bool operator==(const NotImportedUserEntry&, const NotImportedUserEntry&) = default;
};

struct ExistingImportAccount {
  std::string name;
  std::uint8_t level = 0;
  friend bool operator==(const ExistingImportAccount&, const ExistingImportAccount&) = default;
};

struct UserSelection {
  std::vector<std::size_t> selected; // indices into the source's users, file order
  std::vector<NotImportedUserEntry> not_imported; // by line, stable
  std::vector<std::uint64_t> cleared_leech_lines;
  std::map<std::string, ExistingImportAccount> existing; // by name key
};

struct VantrelImportSelection {
  std::set<ImportTarget> targets;
  ReviewedFiles files;
  VantrelSource source;
  PreparedImport prepared;
  std::optional<ImportSettingsSelection> settings; // with the settings target
  std::optional<UserSelection> users;              // with the users target
  std::vector<std::string> ban_keys;               // "user!address", ban-list order
  std::vector<std::string> replaced_bans;          // sorted, each once
  std::vector<std::string> link_keys;              // "host:port", server-list order
  std::vector<std::string> replaced_links;         // sorted
  std::optional<ImportChannelPlan> channels;       // with the channels target
};

// True when the targets hold settings or channels: such an import is written at the
// next start, never into a database in service.
[[nodiscard]] bool import_needs_restart(const std::set<ImportTarget>& targets);

// The name on a 1-based line of the reviewed "users" file (lines end at LF, a CR before
// it dropped), its first field decoded leniently; none without the file, the line or a
// first field.
[[nodiscard]] std::optional<std::string> read_users_file_line(const ReviewedFiles& files,
                                                              std::uint64_t line);

// The reviewed files need "users", "config" and "servers" ("bans" and "motd" are read
// when present), and "channels" with the channels target; a missing one is ReadFile.
// With the channels target the definitions are read with their "chmotd." files
// (Channels for a fault) and narrowed to `channels`, the administrator's choice (none:
// all of them); the choice is not looked at without the target. With the settings target
// the dynamic DNS link's primary host names the server (SkerrowLinkUnreadable when the
// link does not read), and a console user or level name of the planned settings that an
// account of the target bears is SettingNameRegistered.
[[nodiscard]] std::expected<VantrelImportSelection, VantrelImportError>
select_vantrel_import(const ReviewedFiles& files, const std::set<ImportTarget>& targets,
                      const Database& database, std::int64_t now,
                      const std::optional<std::set<std::string>>& channels = std::nullopt);

[[nodiscard]] Fingerprint build_import_fingerprint(const VantrelImportSelection& selection);

// The applied import's report, keys in byte order: targets, file digests, the backup,
// and per chosen family the counts and the lines left out.
[[nodiscard]] JsonValue build_vantrel_import_report(const VantrelImportSelection& selection,
                                                    std::string_view backup_file);

} // namespace kestrum
