// The entry points of VwbBackupService that the server links, the login and the
// administration reach beyond one registry operation: the backup hello, the dump to a
// new link, the score of the message of the day and the administration's figures.

#include <utility>

#include "core/diagnostic_line.hpp"
#include "encoding/unicode_case.hpp"
#include "observability/operation_event_kind.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/link/link_dump_cursor.hpp"
#include "vwb/link/link_message_codec.hpp"
#include "vwb/link/link_record_codec.hpp"
#include "vwb/records/contribution_decay.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/owner_records.hpp"
#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// Takes the registry's own error type, so callers wrap a failure from a vwb_records call in a
// VwbRegistryError first; a failed open already has that type.
void report_entry_failure(std::string_view stage, const VwbRegistryError& error) {
  DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
      .field("stage", stage)
      .field("error_id", error_id(error))
      .field("error", error_text(error))
      .emit();
}

// This server's key on a fresh connection.
std::expected<BackupKey16, VwbRegistryError> read_server_key(const std::filesystem::path& path) {
  auto connection = open_vwb_connection(VwbBackupDatabase(path));
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto key = vwb_records::server_key(*connection);
  if (!key) {
    // Wrapping gives the error the kind Storage, so a failed open and a failed read leave as one
    // type.
    return std::unexpected(VwbRegistryError(std::move(key.error())));
  }
  return *key;
}

std::string_view truth(bool value) noexcept { return value ? "true" : "false"; }

} // namespace

std::string VwbBackupService::link_hello() {
  const std::optional<std::filesystem::path> path = registry_path();
  // Both tests are needed: the path is read first, so if the registry opens between the two calls,
  // is_enabled answers true while `path` is still empty, and dereferencing it would be undefined.
  if (!is_enabled() || !path) {
    return encode_vwb_link_hello(std::nullopt);
  }
  auto key = read_server_key(*path);
  // A failed read writes no line here. The peer gets "-", takes this side as off and, if its own
  // exchange is on, reports a split.
  return encode_vwb_link_hello(key ? std::optional(*key) : std::nullopt);
}

bool VwbBackupService::accept_link_hello(std::string_view body, std::string_view host) {
  const std::optional<vwb_link::Hello> hello = decode_vwb_link_hello(body);
  if (!hello) {
    DiagnosticLine("KESTRUM_VWB_BACKUP_LINK_DISCARDED")
        .field("message_type", wire(MessageType::BackupLinkHello))
        .field("error_id", "malformed")
        .emit();
    return false;
  }
  // A key means the peer has the exchange on; "-" that it is off.
  const bool peer = hello->server_key.has_value();
  const bool local = is_enabled();
  // Keys are compared only when both sides are on and speak the same version; every other
  // combination falls through to the split test below.
  if (hello->version == kVwbLinkHelloVersion && peer && local) {
    const std::optional<std::filesystem::path> path = registry_path();
    // A missing path is turned into a NoRows error, so it leaves through the same link-hello line
    // as a failed read and an empty path is never dereferenced.
    auto key = path ? read_server_key(*path)
                    : std::expected<BackupKey16, VwbRegistryError>(std::unexpected(
                          VwbRegistryError(SqliteError::of_kind(SqliteError::Kind::NoRows))));
    if (!key) {
      DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
          .field("stage", "link-hello")
          .field("error_id", "server-key")
          .field("error", error_text(key.error()))
          .emit();
      return false;
    }
    // The only way to true; equal keys go on to the duplicate report.
    if (*key != *hello->server_key) {
      return true;
    }
    DiagnosticLine("KESTRUM_VWB_BACKUP_LINK_DUPLICATE").field("host", host).emit();
    // The flag tells the two events apart: true for a duplicate key, false for a split.
    record_operation_event(operation_events_, SystemVwbBackupHost{std::string(host), true});
    return false;
  }
  // With this side on, a version 4 peer sending "-" meets the first half, and a peer with a key
  // but version 3 meets the second. With both off neither half holds, whatever the version.
  if (local != peer || (local && hello->version != kVwbLinkHelloVersion)) {
    DiagnosticLine("KESTRUM_VWB_BACKUP_LINK_SPLIT")
        .field("host", host)
        .field("local", truth(local))
        .field("peer", truth(peer))
        .field("version", hello->version)
        .emit();
    record_operation_event(operation_events_, SystemVwbBackupHost{std::string(host), false});
  }
  return false;
}

std::uint64_t VwbBackupService::dump_to_link(VwbLinkFrameQueue& sender) {
  // Declared ahead of the gate so that its destructor finishes the queue on every way out, the
  // early returns included.
  struct Finish {
    VwbLinkFrameQueue& queue;
    ~Finish() { queue.finish(); }
  } finish{sender};
  const std::optional<std::filesystem::path> path = registry_path();
  if (!is_enabled() || !path) {
    return 0;
  }
  // Read once, so one dump splits all its records by the same budget, even if an outbox is
  // installed meanwhile.
  const std::uint64_t budget = context().link_outbox->payload_budget();
  auto connection = open_vwb_connection(VwbBackupDatabase(*path));
  if (!connection) {
    report_entry_failure("link-dump", connection.error());
    return 0;
  }
  std::uint64_t records = 0;
  // Holds the position of the walk between calls, so it has to outlive each turn of the loop.
  VwbLinkDumpCursor cursor;
  for (;;) {
    auto next = vwb_records::next_link_dump_record(*connection, cursor);
    if (!next) {
      DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
          .field("stage", "link-dump")
          .field("error_id", "sqlite")
          .field("error", error_text(VwbRegistryError(std::move(next.error()))))
          .emit();
      // Frames already pushed are not taken back; the count covers the records completed before
      // the failure.
      return records;
    }
    // An empty optional inside a successful result is the end of the walk, not an error.
    if (!*next) {
      return records;
    }
    for (protocol::Frame& frame : vwb_record_link_frames(**next, budget)) {
      if (!sender.push(std::move(frame))) {
        return records;
      }
    }
    // Reached only after a record's last frame was taken: a catalog in 3 chunks adds 1, and if the
    // sender closes at the third chunk it adds 0, although two were pushed.
    ++records;
  }
}

std::optional<std::int64_t> VwbBackupService::motd_score(std::string_view username) {
  const std::optional<std::filesystem::path> path = registry_path();
  if (!is_enabled() || !path) {
    return std::nullopt;
  }
  const std::string username_key = encoding::unicode_lowercase(username);
  auto connection = open_vwb_connection(VwbBackupDatabase(*path));
  if (!connection) {
    report_entry_failure("motd-score", connection.error());
    return std::nullopt;
  }
  const std::set<std::int64_t> connected = registry_.connected_owner_ids(*connection);
  // Read once, so the choice of owner and the decay of its earnings refer to the same moment.
  const std::int64_t at = now();
  auto owner = vwb_records::pick_recent_owner(
      *connection, username_key, [&connected](std::int64_t id) { return connected.contains(id); },
      at);
  if (!owner) {
    report_entry_failure("motd-score", VwbRegistryError(std::move(owner.error())));
    return std::nullopt;
  }
  // A user without an owner row is an ordinary case, so no line is written.
  if (!*owner) {
    return std::nullopt;
  }
  auto earnings =
      vwb_records::decayed_earnings(*connection, (*owner)->id, at, kContributionDecayPeriod);
  if (!earnings) {
    report_entry_failure("motd-score", VwbRegistryError(std::move(earnings.error())));
    return std::nullopt;
  }
  return earnings->balance;
}

std::optional<std::map<std::string, BackupFigures>> VwbBackupService::admin_records() {
  const std::optional<std::filesystem::path> path = registry_path();
  if (!is_enabled() || !path) {
    return std::nullopt;
  }
  auto connection = open_vwb_connection(VwbBackupDatabase(*path));
  if (!connection) {
    report_entry_failure("admin-records", connection.error());
    return std::nullopt;
  }
  // Gathered before the query, because the connected owners come from the registry object and are
  // handed to the query as an argument.
  const std::set<std::int64_t> connected = registry_.connected_owner_ids(*connection);
  auto records =
      vwb_records::admin_records(*connection, connected, now(), kContributionDecayPeriod);
  if (!records) {
    report_entry_failure("admin-records", VwbRegistryError(std::move(records.error())));
    return std::nullopt;
  }
  // `*records` is an lvalue, so without the move the whole map would be copied into the returned
  // optional.
  return std::move(*records);
}

} // namespace kestrum
