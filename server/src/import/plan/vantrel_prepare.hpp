#pragma once

// A loaded installation prepared against an opened import target: the target's current
// state read, the settings planned against it, the planned user-id block list built,
// and the users selected (names the planned settings reserve, and Leech users whose
// activity is cleared because leech history is not kept). Reads the target; writes
// nothing. Blocking database work: run on the blocking-work pool.

#include <cstdint>
#include <expected>
#include <vector>

#include "accounts/reserved_names.hpp"
#include "import/plan/server_state_snapshot.hpp"
#include "import/plan/vantrel_channel_plan.hpp"
#include "import/errors/vantrel_import_error.hpp"
#include "import/plan/vantrel_settings_plan.hpp"
#include "import/plan/vantrel_source.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

// The target's current configuration, each source read on its own connection; the
// first failure is the import error of that source (the compatibility settings share
// TargetSettings with the OpenNap settings). Nothing is written.
[[nodiscard]] std::expected<ServerStateSnapshot, VantrelImportError>
collect_server_state_fingerprint(const Database& database);

struct SelectedVantrelUsers {
  std::vector<std::uint64_t> reserved_name_lines; // users-file lines, file order
  std::vector<std::uint64_t> cleared_leech_lines; // imported, with their activity cleared
  friend bool operator==(const SelectedVantrelUsers&, const SelectedVantrelUsers&) = default;
};

// Each importable user in order: reserved when `reserved` refuses the name or it equals
// the planned console user name after Unicode lower-casing; otherwise a level above 5
// stops the selection (TargetDatabase), and a Leech is listed as cleared
// unless the planned settings keep leech history.
[[nodiscard]] std::expected<SelectedVantrelUsers, VantrelImportError>
select_vantrel_users(const std::vector<VantrelUserRecord>& users,
                     const OpenNapRuntimeSettings& planned, const ReservedNameCheck& reserved);

struct PreparedImport {
  VantrelImportPlan plan;
  std::vector<std::string> user_id_blacklist; // the planned fragments, repeats dropped
  SelectedVantrelUsers users;
  std::optional<ImportChannelPlan> channels; // with imported channel definitions
};

// The stored-channel fields an import compares, as the administration API shows them.
[[nodiscard]] admin_api::RegisteredChannelDocument
registered_channel_document(const ChannelDefinition& definition);

// The snapshot, the plan against it (a refusal is Config), the user-id block list (an
// empty fragment is TargetUserIdBlacklist) and the user selection. With `channels` (the
// imported channel definitions to write) they are converted under the configuration's
// settings (the first refused one ends it) and merged into the snapshot's channels
// before the settings are planned, so the plan sees the channel list after the import.
[[nodiscard]] std::expected<PreparedImport, VantrelImportError>
prepare_vantrel_import(const VantrelSource& source, const Database& database,
                       const std::optional<ChannelImport>& channels = std::nullopt);

} // namespace kestrum
