#pragma once

// What the registry keeps about the server's own storage participant (server_participant.hpp):
// the installed console session, the figures of the last ready reserve, the remembered
// failures and the notices they raised, the folder in use, the writes in progress and the
// chunk progress of server-storage uploads. Guarded by the registry lock like the rest of
// the registry's state; never copied (the writes own open files).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "registry/session_handle.hpp"
#include "settings/vwb_backup.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/registry/storage/storage_area.hpp"

namespace kestrum {

// How far a server-storage upload (9349) of one placement key got.
struct VwbWriteProgress {
  bool started = false;
  std::uint64_t chunk_count = 0;
  std::uint64_t next_index = 0;
  std::uint64_t received = 0;
  std::uint64_t limit = 0; // the placement's fragment size
  friend bool operator==(const VwbWriteProgress&, const VwbWriteProgress&) = default;
};

// The storage state the console last joined the registry with.
enum class VwbConsoleJoin : std::uint8_t { Available, Unavailable };

struct VwbServerParticipant {
  VwbServerParticipant() = default;
  VwbServerParticipant(const VwbServerParticipant&) = delete;
  VwbServerParticipant& operator=(const VwbServerParticipant&) = delete;
  VwbServerParticipant(VwbServerParticipant&&) noexcept = default;
  VwbServerParticipant& operator=(VwbServerParticipant&&) noexcept = default;

  std::optional<SessionHandle> console; // nothing of the participant runs without it

  // From the last ready reserve; used and area move with completed writes.
  bool ready = false;
  std::uint64_t used = 0;
  std::uint64_t area = 0;
  std::uint64_t cluster = 1;
  std::optional<ReserveFailed> reserve_failure;

  std::optional<std::filesystem::path> folder; // in use, with the capacity it was set up for
  std::uint64_t folder_capacity = 0;

  std::map<BackupKey16, RelayWrite> writes; // by relay (placement) key
  std::map<BackupKey16, VwbWriteProgress> write_progress;

  std::optional<std::string> folder_problem;
  std::optional<std::string> stage_failure;
  std::optional<std::string> last_notice;
  std::vector<std::string> notices; // for the operation log, taken by the registry

  bool reconciled = false; // the first reconciliation of this process ran

  // While the console has a session record: the state and capacity it joined with.
  std::optional<VwbConsoleJoin> joined;
  std::uint64_t joined_capacity = 0;
};

} // namespace kestrum
