/*
 * Runs the server's own storage as if it were one more client session, called the console. Each
 * run checks the configured folder, reserves its space, and joins or leaves the session table so
 * that the console's bindings follow the state of the folder. Recorded fragments are compared with
 * the files on disk once the console has joined. Relay chunks arrive through a write kept in the
 * participant state under its key, and a finished write moves bytes from reserved to used.
 * Problems from the folder, the reserve and single operations meet in one notice, so code that
 * changes any of them must update the notice afterwards.
 */
#include "vwb/registry/storage/server_participant.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/records/device_records.hpp"
#include "vwb/records/fragment_proofs.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/object_queries.hpp"
#include "vwb/records/owner_records.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/records/record_transaction.hpp"
#include "vwb/records/vwb_connection.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/server_storage_directory.hpp"
#include "vwb/registry/session_leave.hpp"
#include "vwb/registry/status_reports.hpp"
#include "vwb/registry/storage/relay_writes.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

constexpr std::uint64_t kConsolePayloadLimit = 65535;
// The ceiling for sums of byte counts: additions below stop here instead of wrapping to a small
// number.
constexpr std::uint64_t kParticipantMax = std::numeric_limits<std::uint64_t>::max();

void log_server_storage_line(std::string_view stage, std::string_view word) {
  DiagnosticLine("KESTRUM_VWB_BACKUP_SERVER_STORAGE").field("stage", stage).field("error_id", word).emit();
}

// The problem to report now: the folder's, else the reserve's, else a caller's stage.
std::optional<std::string> participant_problem(const VwbServerParticipant& participant) {
  if (participant.folder_problem) {
    return participant.folder_problem;
  }
  if (participant.reserve_failure) {
    return participant.reserve_failure->error_id;
  }
  return participant.stage_failure;
}

// A new problem is queued once; no problem forgets the last one, so the same problem
// coming back later is reported again.
void update_storage_notice(VwbServerParticipant& participant) {
  std::optional<std::string> problem = participant_problem(participant);
  if (!problem) {
    participant.last_notice.reset();
    return;
  }
  if (problem != participant.last_notice) {
    // The copy has to come before the move in the next line, which leaves the text of `problem`
    // unspecified.
    participant.last_notice = problem;
    participant.notices.push_back(std::move(*problem));
  }
}

// Clearing `folder` also makes the next run with a folder reserve again, even if path and capacity
// are the ones used before. The used and area figures stay as they were; `ready` tells whether
// they are current.
void forget_folder(VwbServerParticipant& participant) {
  if (participant.folder) {
    remove_storage_file(reserve_file_path(*participant.folder));
  }
  participant.folder.reset();
  participant.ready = false;
  participant.reserve_failure.reset();
}

enum class ConsoleStorageState : std::uint8_t { Off, Available, Unavailable };

ConsoleStorageState console_storage_state(const VwbServerParticipant& participant, const ServerStorageCheck& check) {
  if (std::holds_alternative<ServerStorageOff>(check)) {
    return ConsoleStorageState::Off;
  }
  // A folder that can be listed but whose reserve failed counts as unavailable too, so this must
  // be asked after the reserve outcome has been applied.
  if (std::holds_alternative<ServerStorageUnlistable>(check) || participant.reserve_failure) {
    return ConsoleStorageState::Unavailable;
  }
  return ConsoleStorageState::Available;
}

// Tells whether the session table already matches the storage state. Without a record or a join
// only Off matches. Once joined, the state must be the same and, when available, the capacity too:
// joined with 100 bytes and now set to 200 means joining again, while an unavailable console
// ignores the change. The console must be installed, as it is dereferenced unchecked.
bool nothing_to_do(const VwbRegistryTables& state, ConsoleStorageState now, std::uint64_t capacity) {
  const VwbServerParticipant& participant = state.participant;
  if (!state.table.records.contains(*participant.console) || !participant.joined) {
    return now == ConsoleStorageState::Off;
  }
  const ConsoleStorageState joined = *participant.joined == VwbConsoleJoin::Available
                                  ? ConsoleStorageState::Available
                                  : ConsoleStorageState::Unavailable;
  return now != ConsoleStorageState::Off && now == joined &&
         (now == ConsoleStorageState::Unavailable || participant.joined_capacity == capacity);
}

void leave_registry(VwbRegistryTables& state, const VwbRegistryContext& call) {
  const SessionHandle console = *state.participant.console;
  // The release runs while the session record still exists; the record goes only after it.
  release_vwb_session(state, call, console);
  const auto record = state.table.records.find(console);
  if (record != state.table.records.end()) {
    // Copied out because erasing the record destroys it. The bindings are forgotten after the
    // erase, since the owner's online mark depends on whether a session of that owner is left.
    const std::optional<std::int64_t> owner = record->second.owner;
    state.table.records.erase(record);
    if (owner) {
      forget_session_bindings(state, console, *owner);
    }
  }
  state.participant.joined.reset();
  // This has to follow the release: writes are kept by the placements and relays still in the
  // tables, and the console's were only just dropped.
  drop_stale_relay_writes(state);
}

// Commits `transaction` and publishes what it changed; false, with the failure's text
// handed to `fail`, when the commit fails.
template <class Fail>
bool commit_publishing(const VwbRegistryContext& call, RecordTransaction& transaction,
                       const Fail& fail) {
  auto changes = transaction.commit();
  if (!changes) {
    fail(error_text(changes.error()));
    return false;
  }
  // Publishing waits for the commit to succeed, so changes that were rolled back are not
  // announced.
  publish_vwb_records(call, *changes);
  return true;
}

// The console's owner and, when available, its device with the capacity; then the
// in-memory side. A database failure leaves the session table as it was.
void join_registry(VwbRegistryTables& state, const VwbRegistryContext& call, ConsoleStorageState now,
                   std::uint64_t capacity) {
  const auto fail = [](std::string text) {
    log_vwb_sqlite_failure("console-join", wire(MessageType::BackupInventoryRequest), text);
  };
  auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
  if (!connection) {
    fail(error_text(connection.error()));
    return;
  }
  const auto server_key = vwb_records::server_key(*connection);
  if (!server_key) {
    fail(error_text(server_key.error()));
    return;
  }
  const VwbConsoleIdentity identity = console_owner_identity(*server_key);
  auto transaction = RecordTransaction::begin(*connection, call.now);
  if (!transaction) {
    fail(error_text(transaction.error()));
    return;
  }
  const auto owner = vwb_records::touch_owner(*transaction, identity.user_key, identity.owner_key, std::nullopt);
  if (!owner) {
    fail(error_text(owner.error()));
    return;
  }
  // An unavailable console still gets its owner touched, but its device row is neither created nor
  // changed, so an existing row keeps the capacity stored earlier.
  if (now == ConsoleStorageState::Available) {
    const auto device = vwb_records::find_device(*connection, *owner, identity.pc_id);
    if (!device) {
      fail(error_text(device.error()));
      return;
    }
    if (*device) {
      if (auto set = vwb_records::set_device_provided_bytes(*transaction, (*device)->id, capacity); !set) {
        fail(error_text(set.error()));
        return;
      }
    } else if (auto inserted = vwb_records::insert_device(*transaction, *owner, identity.pc_id, capacity, 1.0);
               !inserted) {
      fail(error_text(inserted.error()));
      return;
    }
  }
  // Everything in memory changes after this point only. On failure `joined` keeps its old value
  // too, so the next run finds the same mismatch and tries the join again.
  if (!commit_publishing(call, *transaction, fail)) {
    return;
  }

  const SessionHandle console = *state.participant.console;
  VwbSessionTable& table = state.table;
  auto record = table.records.find(console);
  // A console that joins again, for instance after a capacity change, keeps its record and has
  // only the fields below replaced.
  if (record == table.records.end()) {
    VwbSessionIdentity made;
    made.username = identity.user_key;
    made.session = console;
    made.payload_limit = kConsolePayloadLimit;
    made.flag = 1;
    record = table.records.emplace(console, VwbSessionRecord::from_identity(made)).first;
  }
  record->second.owner = *owner;
  record->second.device = identity.pc_id;
  record->second.offered = now == ConsoleStorageState::Available ? std::optional(capacity) : std::nullopt;
  table.online_owners.insert(*owner);
  table.holder_presence.insert({*owner, identity.pc_id});
  // The device index is what the binding snapshot is built from, so adding or removing this entry
  // is what makes status reports go out after the join.
  if (now == ConsoleStorageState::Available) {
    table.device_index[{*owner, identity.pc_id}] = console;
  } else {
    table.device_index.erase({*owner, identity.pc_id});
  }
  state.participant.joined = now == ConsoleStorageState::Available ? VwbConsoleJoin::Available : VwbConsoleJoin::Unavailable;
  state.participant.joined_capacity = capacity;
}

std::uint64_t bytes_in_progress(const VwbServerParticipant& participant) {
  std::uint64_t total = 0;
  for (const auto& [key, write] : participant.writes) {
    // Compares against the room left, because the sum itself could wrap: with 5 left below the
    // maximum, a write of 10 gives the maximum.
    total = write.reserved() > kParticipantMax - total ? kParticipantMax : total + write.reserved();
  }
  return total;
}

StorageDiskProbe disk_probe_of(const VwbRegistryContext& call) {
  // A probe supplied with the call wins; otherwise each query asks the system about the folder's
  // disk.
  if (call.disk_probe) {
    return call.disk_probe;
  }
  return [](const std::filesystem::path& folder) { return SystemDiskSpaceProbe().query(folder); };
}

} // namespace

// The whole identity is derived from the server key, so the same database leads to the same
// console owner and device after a restart. The 32-byte owner key is the 16-byte server key
// written twice.
VwbConsoleIdentity console_owner_identity(const BackupKey16& server_key) {
  VwbConsoleIdentity identity;
  identity.user_key = "!console-" + hex_encode(key_bytes(server_key));
  std::ranges::copy(server_key, identity.owner_key.begin());
  std::ranges::copy(server_key, identity.owner_key.begin() + 16);
  identity.pc_id = server_key;
  return identity;
}

void install_console(VwbRegistryTables& state, const SessionHandle& console) {
  // The first console stays. Replacing it would strand the records, placements and writes filed
  // under the old handle.
  if (state.participant.console) {
    DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED").field("stage", "console").field("error_id", "installed-twice").emit();
    return;
  }
  state.participant.console = console;
}

void run_server_participant(VwbRegistryTables& state, const VwbRegistryContext& call) {
  VwbServerParticipant& participant = state.participant;
  if (!participant.console) {
    return;
  }
  const ServerStorageCheck check = server_storage_check(call.settings);
  const std::uint64_t capacity = call.settings.server_storage_bytes;
  std::optional<std::filesystem::path> folder;
  if (const auto* unlistable = std::get_if<ServerStorageUnlistable>(&check)) {
    const std::string word(unlistable->error_id);
    participant.folder_problem = word;
    // The notice still holds the previous problem here, so the line is logged once per new
    // problem. Updating the notice before this test would silence it.
    if (participant.last_notice != word) {
      log_server_storage_line("folder", word);
    }
  } else if (const auto* found = std::get_if<ServerStorageFolder>(&check)) {
    participant.folder_problem.reset();
    folder = found->folder;
    // The reserve is refreshed only for a new folder or capacity. A failed attempt also records
    // both, so the same failure is not retried on each run; a reconciliation or run_server_storage
    // can try again.
    if (!participant.folder || *participant.folder != found->folder ||
        participant.folder_capacity != capacity) {
      const ReserveOutcome outcome = refresh_server_storage(state, call, found->folder);
      apply_reserve_outcome(state, call.settings, found->folder, outcome);
    }
  } else {
    participant.folder_problem.reset();
    forget_folder(participant);
  }
  update_storage_notice(participant);
  // The folder, reserve and notice above are kept up to date even without a registry; what follows
  // needs the database.
  if (!call.registry_path || !call.settings.enabled) {
    return;
  }

  const ConsoleStorageState now = console_storage_state(participant, check);
  if (!nothing_to_do(state, now, capacity)) {
    // Taken before joining or leaving, as the comparison below has to see the bindings from before
    // the change.
    const VwbBindingSnapshot before = session_binding_snapshot(state.table);
    if (now == ConsoleStorageState::Off) {
      leave_registry(state, call);
    } else {
      join_registry(state, call, now, capacity);
    }
    send_status_reports_if_changed(state, call, before, std::nullopt);
  }
  // Comes after the join because reconciling needs the console's record with its owner and device.
  // The flag is set before the call, so whatever the result this is not repeated from here.
  if (folder && !participant.reconciled) {
    participant.reconciled = true;
    reconcile_server_participant(state, call);
  }
}

// Cleans up part files and sizes the reserve file, but leaves the participant's figures alone: the
// caller decides whether to apply the outcome or drop it.
ReserveOutcome refresh_server_storage(VwbRegistryTables& state, const VwbRegistryContext& call,
                                      const std::filesystem::path& folder) {
  const VwbServerParticipant& participant = state.participant;
  auto scan = scan_storage_folder(folder);
  if (!scan) {
    return ReserveFailed{std::string(vwb_storage_error_id(scan.error())), std::nullopt};
  }
  // A part file left by a stopped process, or by a write given up, has nobody to finish it.
  for (const BackupKey16& key : scan->parts) {
    // A part file that belongs to a write in progress must stay, as later chunks are still
    // appended to it.
    if (!participant.writes.contains(key)) {
      remove_storage_file(part_file_path(folder, key));
    }
  }
  std::vector<std::uint64_t> kept;
  kept.reserve(scan->seeds.size());
  for (const StorageSeed& seed : scan->seeds) {
    kept.push_back(seed.length);
  }
  // The reserve is worked out from the capacity, the seeds already stored and the bytes claimed by
  // running writes, so all three have to be current when this is called.
  return refresh_reserve_file(folder, call.settings.server_storage_bytes, kept,
                              bytes_in_progress(participant), disk_probe_of(call));
}

void apply_reserve_outcome(VwbRegistryTables& state, const VwbBackupSettings& settings,
                           const std::filesystem::path& folder, const ReserveOutcome& outcome) {
  VwbServerParticipant& participant = state.participant;
  // Moving to another folder deletes the reserve file in the old one. It also clears the
  // remembered failure, so an equal failure in the new folder is logged again.
  if (participant.folder && *participant.folder != folder) {
    forget_folder(participant);
  }
  participant.folder = folder;
  participant.folder_capacity = settings.server_storage_bytes;
  if (const auto* ready = std::get_if<ReserveReady>(&outcome)) {
    participant.ready = true;
    participant.used = ready->used;
    participant.area = ready->area;
    participant.cluster = ready->cluster;
    participant.reserve_failure.reset();
    return;
  }
  const auto& failed = std::get<ReserveFailed>(outcome);
  // An unchanged failure is logged once, not on every attempt.
  if (participant.reserve_failure != failed) {
    log_server_storage_line("reserve", failed.error_id);
  }
  // Only `ready` falls; used and area keep the figures of the last good reserve, which the status
  // cell goes on showing.
  participant.ready = false;
  participant.reserve_failure = failed;
}

// Brings records and files into line: fragments are marked by what the scan found, then old seeds
// without a record are deleted, then the reserve is sized again. Each database failure returns
// before a seed is deleted.
void reconcile_server_participant(VwbRegistryTables& state, const VwbRegistryContext& call) {
  VwbServerParticipant& participant = state.participant;
  if (!call.registry_path || !participant.console) {
    return;
  }
  const ServerStorageCheck check = server_storage_check(call.settings);
  const auto* found = std::get_if<ServerStorageFolder>(&check);
  if (found == nullptr) {
    return;
  }
  const auto record = state.table.records.find(*participant.console);
  if (record == state.table.records.end() || !record->second.owner || !record->second.device) {
    return;
  }
  const std::filesystem::path& folder = found->folder;
  auto scan = scan_storage_folder(folder);
  if (!scan) {
    note_storage_failure(state, "reconcile", scan.error());
    return;
  }

  const auto fail = [](std::string text) {
    log_vwb_sqlite_failure("server-storage-reconcile", 0, text);
  };
  std::set<BackupKey32> known;
  {
    auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
    if (!connection) {
      fail(error_text(connection.error()));
      return;
    }
    auto transaction = RecordTransaction::begin(*connection, call.now);
    if (!transaction) {
      fail(error_text(transaction.error()));
      return;
    }
    const auto device = vwb_records::find_device(*connection, *record->second.owner, *record->second.device);
    if (!device) {
      fail(error_text(device.error()));
      return;
    }
    if (*device) {
      const auto fragments = vwb_records::device_fragments(*connection, (*device)->id);
      if (!fragments) {
        fail(error_text(fragments.error()));
        return;
      }
      for (const vwb_records::DeviceFragment& fragment : *fragments) {
        // The root is noted before the file is compared. A fragment recorded with 4096 bytes whose
        // file has 4000 is marked absent, but its file is not treated as a stray.
        known.insert(fragment.merkle_root);
        const bool on_disk = std::ranges::any_of(scan->seeds, [&](const StorageSeed& seed) {
          return seed.root == fragment.merkle_root && seed.length == fragment.size_bytes;
        });
        // Starts out as success, so a fragment whose mark already agrees with the disk passes the
        // check below without a write.
        std::expected<void, SqliteError> marked;
        if (on_disk && fragment.absent) {
          marked = vwb_records::mark_fragment_proved(*transaction, fragment.id);
        } else if (!on_disk && !fragment.absent) {
          marked = vwb_records::mark_fragment_absent(*transaction, fragment.id);
        }
        if (!marked) {
          fail(error_text(marked.error()));
          return;
        }
      }
    }
    if (!commit_publishing(call, *transaction, fail)) {
      return;
    }
  }
  // A seed nobody knows may be a write that is just being recorded elsewhere: it gets
  // half an hour before it goes.
  for (const StorageSeed& seed : scan->seeds) {
    // The sum is capped because a file time near the maximum would overflow it. Normally a seed
    // modified at second 10000 may go from second 11800 on.
    const std::int64_t expires = seed.modified_at > std::numeric_limits<std::int64_t>::max() - kStraySeedAgeSeconds
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : seed.modified_at + kStraySeedAgeSeconds;
    if (!known.contains(seed.root) && expires <= call.now) {
      remove_storage_file(seed_file_path(folder, seed.root));
    }
  }
  // Deleting strays changes what the folder holds, so the reserve is worked out again from a fresh
  // scan.
  const ReserveOutcome outcome = refresh_server_storage(state, call, folder);
  apply_reserve_outcome(state, call.settings, folder, outcome);
  update_storage_notice(participant);
}

void note_storage_failure(VwbRegistryTables& state, std::string_view stage, std::error_code error) {
  const std::string_view word = vwb_storage_error_id(error);
  log_server_storage_line(stage, word);
  // These three are logged but raise no notice: they concern a single write or file, not the state
  // of the storage as a whole.
  if (word == "area-full" || error == std::errc::no_such_file_or_directory ||
      error == make_error_code(VwbStorageErrc::short_file)) {
    return;
  }
  state.participant.stage_failure = std::string(word);
  update_storage_notice(state.participant);
}

void note_storage_success(VwbRegistryTables& state) {
  // Clears only the failure left by an operation. A folder or reserve problem stays, since one
  // good operation does not show that it has ended.
  if (state.participant.stage_failure) {
    state.participant.stage_failure.reset();
    update_storage_notice(state.participant);
  }
}

// Takes one chunk of a relay. The write lives in the participant's map between calls and leaves it
// on completion or on any failure after it began, so a sender that was refused has to start again
// with a first chunk.
std::expected<VwbRelayWriteStep, std::error_code>
relay_write(VwbRegistryTables& state, const VwbBackupSettings& settings, const BackupKey16& key,
            bool first_chunk, std::string_view chunk, std::uint64_t expected_size,
            const BackupKey32& expected_root) {
  VwbServerParticipant& participant = state.participant;
  const ServerStorageCheck check = server_storage_check(settings);
  const auto* found = std::get_if<ServerStorageFolder>(&check);
  if (found == nullptr) {
    abort_relay_write(state, key);
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  if (first_chunk) {
    // A repeated first chunk starts over: the earlier write under this key is aborted, which also
    // frees the key for the emplace below.
    abort_relay_write(state, key);
    if (!participant.ready) {
      return std::unexpected(make_error_code(VwbStorageErrc::area_full));
    }
    auto begun = RelayWrite::begin(found->folder, key, expected_size, participant.cluster);
    if (!begun) {
      return std::unexpected(begun.error());
    }
    participant.writes.emplace(key, std::move(*begun));
  }
  const auto write = participant.writes.find(key);
  if (write == participant.writes.end()) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  if (auto appended = write->second.append(chunk); !appended) {
    std::move(write->second).abort();
    participant.writes.erase(write);
    return std::unexpected(appended.error());
  }
  // Completion is judged by bytes: with 1000 expected, 300 written asks for more and 1000 goes on
  // to finish.
  if (write->second.written() < expected_size) {
    return VwbRelayMore{};
  }
  RelayWrite finishing = std::move(write->second);
  participant.writes.erase(write);
  // Read before finish() consumes the write, because the figures below still need it.
  const std::uint64_t reserved = finishing.reserved();
  auto root = std::move(finishing).finish(expected_root);
  if (!root) {
    return std::unexpected(root.error());
  }
  // A different root is also returned as complete, with the root actually found, so the caller has
  // to compare it. The figures move only on a match; with used 100, area 50 and reserved 60 they
  // become 160 and 0, not a wrapped area.
  if (*root == expected_root && participant.ready) {
    participant.used = reserved > kParticipantMax - participant.used ? kParticipantMax : participant.used + reserved;
    participant.area = reserved > participant.area ? 0 : participant.area - reserved;
  }
  return VwbRelayComplete{*root};
}

std::expected<std::vector<std::string>, std::error_code>
relay_read(const VwbBackupSettings& settings, const BackupKey32& root, std::uint64_t start,
           std::uint64_t end, const BackupKey16& key, std::uint64_t budget, std::string_view prefix) {
  // The folder is taken from the settings on each call and `ready` is not asked, so stored seeds
  // can still be read after a failed reserve.
  const ServerStorageCheck check = server_storage_check(settings);
  const auto* found = std::get_if<ServerStorageFolder>(&check);
  if (found == nullptr) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return read_seed_payloads(found->folder, root, start, end, key, budget, prefix);
}

std::expected<void, VwbStorageRefusal> run_server_storage(VwbRegistryTables& state,
                                                          const VwbRegistryContext& call) {
  const ServerStorageCheck check = server_storage_check(call.settings);
  if (const auto* unlistable = std::get_if<ServerStorageUnlistable>(&check)) {
    return std::unexpected(VwbStorageRefusal{std::string(unlistable->error_id), std::nullopt});
  }
  const auto* found = std::get_if<ServerStorageFolder>(&check);
  // Storage turned off is accepted without touching anything here; run_server_participant is what
  // gives up the old folder.
  if (found == nullptr) {
    return {};
  }
  const ReserveOutcome outcome = refresh_server_storage(state, call, found->folder);
  const auto* failed = std::get_if<ReserveFailed>(&outcome);
  // These are the settings of a save, which a refusal leaves unsaved: it must not take
  // down the area the stored settings reserved, which goes on serving (and is reported
  // as such).
  if (failed != nullptr && state.participant.ready) {
    return std::unexpected(VwbStorageRefusal{failed->error_id, failed->total});
  }
  // Without a ready area there is nothing to protect, so a failure is applied and reported as a
  // notice, and the refusal is still returned.
  apply_reserve_outcome(state, call.settings, found->folder, outcome);
  update_storage_notice(state.participant);
  if (failed != nullptr) {
    return std::unexpected(VwbStorageRefusal{failed->error_id, failed->total});
  }
  return {};
}

ServerStorageStatusCell participant_status_cell(const VwbRegistryTables& state) {
  const VwbServerParticipant& participant = state.participant;
  ServerStorageStatusCell cell;
  cell.present = participant.ready;
  cell.used_bytes = participant.used;
  cell.additional_reserved_bytes = participant.area;
  if (participant.reserve_failure) {
    // A total is known only from a failed reserve that measured the disk; otherwise this stays at
    // its default.
    cell.max_bytes = participant.reserve_failure->total;
  }
  cell.error_id = participant_problem(participant);
  return cell;
}

} // namespace kestrum
