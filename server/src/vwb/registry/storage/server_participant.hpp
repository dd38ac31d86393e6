#pragma once

// The server's own storage participant: when server storage is configured the server
// takes part in the exchange as one more device, a pseudo-owner "!console-<server key
// hex>" (owner key: the server key twice) with one device whose PC id is the server key.
//
// The participant step runs first in every registry operation. It checks the folder,
// keeps the reserve file in line with the folder and capacity (only when either changed),
// joins the registry like a session does (the console's record, its owner and device
// rows, the device index), updates the joined device when the capacity or the storage
// state changes, leaves when server storage is switched off (the reserve file goes; kept
// seed files and the registry rows stay), and reconciles once per process: fragment rows
// of its device become absent when their seed file is missing or of another length and
// proved again when it is back, and seed files nobody knows are deleted once they are
// 1800 s old. Problems are logged once each ("KESTRUM_VWB_BACKUP_SERVER_STORAGE
// stage=<stage> error_id=<word>") and queued once as notices for the operation log.
//
// Everything runs under the registry lock on the blocking-work pool; failures are logged
// and remembered, never returned, but for relay_write and run_server_storage.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/registry/registry_state.hpp"
#include "vwb/registry/storage/relay_writes.hpp"
#include "vwb/registry/registry_figures.hpp"

namespace kestrum {

inline constexpr std::int64_t kStraySeedAgeSeconds = 1800;

struct VwbConsoleIdentity {
  std::string user_key; // "!console-" + the server key in hex
  BackupKey32 owner_key{};
  BackupKey16 pc_id{};
};
[[nodiscard]] VwbConsoleIdentity console_owner_identity(const BackupKey16& server_key);

// Installs the console session once; a second call keeps the first and writes
// "KESTRUM_VWB_BACKUP_DEGRADED stage=console error_id=installed-twice".
void install_console(VwbRegistryTables& state, const SessionHandle& console);

void run_server_participant(VwbRegistryTables& state, const VwbRegistryContext& call);
void reconcile_server_participant(VwbRegistryTables& state, const VwbRegistryContext& call);

[[nodiscard]] ReserveOutcome refresh_server_storage(VwbRegistryTables& state,
                                                    const VwbRegistryContext& call,
                                                    const std::filesystem::path& folder);
void apply_reserve_outcome(VwbRegistryTables& state, const VwbBackupSettings& settings,
                           const std::filesystem::path& folder, const ReserveOutcome& outcome);

// After a failed or successful relay operation of a caller ("write", "read",
// "relay-write", "relay-read", "reconcile").
void note_storage_failure(VwbRegistryTables& state, std::string_view stage, std::error_code error);
void note_storage_success(VwbRegistryTables& state);


struct VwbRelayMore {};
struct VwbRelayComplete {
  BackupKey32 root{}; // what the written bytes hash to
};
using VwbRelayWriteStep = std::variant<VwbRelayMore, VwbRelayComplete>;

// One chunk of the fragment `key` into the storage area.
[[nodiscard]] std::expected<VwbRelayWriteStep, std::error_code>
relay_write(VwbRegistryTables& state, const VwbBackupSettings& settings, const BackupKey16& key,
            bool first_chunk, std::string_view chunk, std::uint64_t expected_size,
            const BackupKey32& expected_root);

// Reads [start, end) of the kept fragment `root` as payloads "<prefix><key hex> <offset>
// <total> <bytes>" of at most `budget` (read_seed_payloads); server storage off or its
// folder unlistable: "not found".
[[nodiscard]] std::expected<std::vector<std::string>, std::error_code>
relay_read(const VwbBackupSettings& settings, const BackupKey32& root, std::uint64_t start,
           std::uint64_t end, const BackupKey16& key, std::uint64_t budget,
           std::string_view prefix = {});

// Sets up the reserve for the settings of `call` right away (server storage off: nothing).
[[nodiscard]] std::expected<void, VwbStorageRefusal> run_server_storage(VwbRegistryTables& state,
                                                                        const VwbRegistryContext& call);

// The figures and the current problem as the status cell shows them.
[[nodiscard]] ServerStorageStatusCell participant_status_cell(const VwbRegistryTables& state);

} // namespace kestrum
