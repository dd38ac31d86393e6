#pragma once

// The catalogue of operation events: one input struct per kind that services record
// through OperationLog::record, and the builder that turns an input into the event's
// message key, category, level, actor and `fields`.
//
// Texts are copied as they are, except the members documented as bounded, which are cut
// by bounded_log_text (free texts from users and peers). Optional inputs that are absent
// leave their member out, except admin.action's `mode`, which is then null. Member order
// in the line is byte order, whatever the builder adds first.
//
// Callers pass no secrets (passwords, keys, tokens); redaction after the builder is the
// backstop. Pure and thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/network_address.hpp"
#include "json/json_value.hpp"
#include "observability/operation_event.hpp"
#include "persistence/activity/audit_events.hpp"

namespace kestrum {

// login.accepted: `username`, `client` (bounded), `ip`, `server` when given (the linked
// server the user came through).
struct LoginAccepted {
  std::string username;
  std::string client;
  IpAddress address;
  std::optional<std::string> server;
};

// login.rejected (warning): `username` and `client` (bounded), `ip`, `reason`: the
// reason name of `reason_code` (0 "wrong_password" ... 17 "other"; the order of the
// login side's refusal reasons). The actor is the bounded user name.
struct LoginRejected {
  std::string username;
  std::string client;
  IpAddress address;
  std::uint8_t reason_code = 17;
};
[[nodiscard]] std::string_view login_rejection_reason_name(std::uint8_t code) noexcept;

// Why a logged-in session ended, as its close sequence decides it (session/session_close.hpp),
// which also stores it as the registry entry's close code; written as "peer_closed",
// "network_error", "server_stopped", "ghost_kill", "killed", "send_backlog".
enum class LogoutReason : std::uint8_t { PeerClosed, NetworkError, ServerStopped, GhostKill, Killed, SendBacklog };

// logout.completed: `username`, `client` (bounded), `ip`, `reason` and `server` when given.
struct LogoutCompleted {
  std::string username;
  std::string client;
  IpAddress address;
  std::optional<std::string> server;
  std::optional<LogoutReason> reason;
};

enum class SearchOrigin : std::uint8_t { Local, Linked, Guild };

// search.completed: `username`, `client` (bounded), `queryLabel`, `origin`,
// `resultCount`, `server` when given.
struct SearchCompleted {
  std::string username;
  std::string client;
  std::string query_label;
  SearchOrigin origin = SearchOrigin::Local;
  std::uint64_t result_count = 0;
  std::optional<std::string> server;
};

// browse.completed: `username`, `client` (bounded), `target`, `resultCount`, `server`.
struct BrowseCompleted {
  std::string username;
  std::string client;
  std::string target;
  std::uint64_t result_count = 0;
  std::optional<std::string> server;
};

enum class TransferTopology : std::uint8_t { LocalLocal, LinkedLocal, LocalLinked, LocalGuild, GuildLocal };

// transfer.accepted: `username`, `targetUsername`, `fileLabel`, `topology`, `server`.
struct TransferAccepted {
  std::string username;
  std::string target_username;
  std::string file_label;
  TransferTopology topology = TransferTopology::LocalLocal;
  std::optional<std::string> server;
};

// transfer.hash_proof_failed (warning): `username`, `ip`, `root`, `piece`, `elapsedMs`,
// `result`.
struct TransferHashProofFailed {
  std::string username;
  IpAddress address;
  std::string root;
  std::uint64_t piece = 0;
  std::uint64_t elapsed_ms = 0;
  std::string result;
};

// local2global.login_notified (info) or, with `unknown_external`,
// local2global.unknown_external_address (warning): `username` (bounded), `from`, `to`
// when given. The actor is the bounded user name.
struct Local2GlobalLogin {
  bool unknown_external = false;
  std::string username;
  IpAddress from;
  std::optional<IpAddress> to; // an IPv4 address
};

// local2global.external_address_upnp (warning): `address`.
struct Local2GlobalExternalAddressUpnp {
  IpAddress address; // an IPv4 address
};

enum class GuildEventKind : std::uint8_t { Dialing, Connected, Refused, Disconnected, Failed };

// guild.dialing ... guild.failed at the recorder's level: `server` and `peer` (bounded),
// `direction` ("outbound"/"inbound"), `detail` (bounded), `by`, `reason` when given.
struct GuildLinkEvent {
  GuildEventKind kind = GuildEventKind::Dialing;
  OperationLevel level = OperationLevel::Info;
  std::string server;
  std::string peer;
  bool outbound = true;
  std::optional<std::string> detail;
  std::optional<std::string> by;
  std::optional<std::uint8_t> reason;
};

// admin.action: `username`, `notice`, `mode` (a user-mode token or null), `display`
// when given (the notice's display document).
struct AdminAction {
  std::string username;
  std::string notice;
  std::optional<std::string> mode;
  std::optional<JsonValue> display;
};

// audit.recorded: `actor` and `target` (bounded), `action`, `outcome`, `state` ("on" /
// "off") when given. The level follows the outcome: warning for rejected, error for
// failure, info otherwise.
struct AuditRecorded {
  std::string actor;
  AuditAction action = AuditAction::AdminAccessUpdate;
  std::string target;
  AuditOutcome outcome = AuditOutcome::Success;
  std::optional<bool> state;
};

enum class BackupOutcome : std::uint8_t { Created, Unchanged, Failed };

// system.database_backup / system.vwb_backup_snapshot: `outcome`; error when failed.
struct SystemDatabaseBackup {
  BackupOutcome outcome = BackupOutcome::Created;
};
struct SystemVwbBackupSnapshot {
  BackupOutcome outcome = BackupOutcome::Created;
};
// system.database_checkpoint_failed (error): `error` (bounded).
struct SystemDatabaseCheckpointFailed {
  std::string error;
};
// system.database_checkpoint_incomplete (warning): `logFrames`, `checkpointedFrames`.
struct SystemDatabaseCheckpointIncomplete {
  std::int64_t log_frames = 0;
  std::int64_t checkpointed_frames = 0;
};
// system.share_storage_failed (error): `errorId`.
struct SystemShareStorageFailed {
  std::string error_id;
};
// system.admin_certificate: `outcome`, `host`; error when `failed`.
struct SystemAdminCertificate {
  std::string outcome;
  std::string host;
  bool failed = false;
};
// system.vwb_backup_unavailable / _server_storage_unavailable (error): `errorId`.
struct SystemVwbBackupUnavailable {
  std::string error_id;
  bool server_storage = false;
};
// system.vwb_backup_link_split (warning) / _server_key_duplicate (error): `hostname`.
struct SystemVwbBackupHost {
  std::string hostname;
  bool key_duplicate = false;
};
// system.vwb_backup_handover (info, actor the user): `username`, `ip`, `item`,
// `revision` and `pcs` when given.
struct SystemVwbBackupHandover {
  std::string username;
  IpAddress address;
  std::string item;
  std::optional<std::uint64_t> revision;
  std::optional<std::uint64_t> pieces;
};

using OperationEventKind =
    std::variant<LoginAccepted, LoginRejected, LogoutCompleted, SearchCompleted, BrowseCompleted,
                 TransferAccepted, TransferHashProofFailed, Local2GlobalLogin,
                 Local2GlobalExternalAddressUpnp, GuildLinkEvent, AdminAction, AuditRecorded,
                 SystemDatabaseBackup, SystemVwbBackupSnapshot, SystemDatabaseCheckpointFailed,
                 SystemDatabaseCheckpointIncomplete, SystemShareStorageFailed,
                 SystemAdminCertificate, SystemVwbBackupUnavailable, SystemVwbBackupHost,
                 SystemVwbBackupHandover>;

// The message key of `kind` ("login.accepted").
[[nodiscard]] std::string_view operation_event_key(const OperationEventKind& kind) noexcept;
[[nodiscard]] OperationLevel operation_event_level(const OperationEventKind& kind) noexcept;

// The event of `kind` without its time stamp (left empty) and before redaction.
[[nodiscard]] OperationEvent build_operation_event(OperationEventKind kind);

// An event whose `fields` are already written as redacted JSON text (`fields_json`); the
// event's own `fields` stay empty.
struct WrittenOperationEvent {
  OperationEvent event;
  std::string fields_json;
};

// For the kinds every login and logout records (login.accepted, login.rejected,
// logout.completed and the two local2global login notices), the event of `kind` with its
// fields written straight as text, without the tree and its redaction walk: the line is
// byte for byte the one build_operation_event, redact_event_fields and
// operation_event_json give. None for the other kinds. The time stamp is left empty.
[[nodiscard]] std::optional<WrittenOperationEvent>
build_written_operation_event(const OperationEventKind& kind);

// Where a service hands its events: the operation log's record, or empty where the
// server runs without one. False when the event was not recorded. Thread-safe.
using OperationEventRecorder = std::function<bool(OperationEventKind kind)>;

// Records `kind` when there is a recorder; a refused event writes
// "KESTRUM_OPERATION_LOG_DEGRADED event=<message key>". Without a recorder nothing
// happens.
void record_operation_event(const OperationEventRecorder& recorder, OperationEventKind kind);

} // namespace kestrum
