/*
 * Writes audit rows and reads the counters that show when cached administration lists are stale.
 * All inserts go through one SQL statement: the typed overloads turn enum values into stored words
 * and leave the time to SQLite, while the row form passes on a time and words its caller already
 * holds. The overload taking a database opens a connection and hands over to the one taking a
 * connection, which joins whatever transaction is open there.
 */
#include "persistence/activity/audit_events.hpp"

#include <array>
#include <cstddef>

#include "core/enum_words.hpp"

namespace kestrum {
namespace {

// Names stand in enumerator order: PointsBalanceAdjust has value 4 and its name is at index 4. A
// list that is one name short still compiles and ends in an empty view, so a new action needs its
// name at the same position here.
constexpr std::array<std::string_view, kAuditActionCount> kActionNames = {
    "admin.access.update",
    "database.backup.manual",
    "database.restore.stage",
    "database.restore.applied",
    "points.balance.adjust",
    "server.restart",
    "server.reboot",
    "server.shutdown",
    "authentication.login.unregistered_rejected",
    "admin.access_control.update",
    "admin.smtp.update",
    "admin.ban.remove",
    "admin.ban.add",
    "admin.startup_registration.update",
    "admin.password.generated",
    "admin.password.generated.settings",
    "admin.password.reissue.mailed",
    "authentication.password.reissue.consumed",
    "admin.password.change",
    "admin.password.clear",
    "admin.smtp.test",
    "admin.recovery_email.update",
    "admin.port_verification",
    "admin.import.vantrel",
    "admin.user.disconnect",
    "admin.user.muzzle",
    "admin.user.cloak",
    "admin.user.level",
    "admin.user.delete",
    "admin.user.register",
    "admin.vantrel_compat.update",
    "admin.link.disconnect",
};
// An enumerator inserted before AdminLinkDisconnect moves it from 31 to 32, and the build stops
// until the count is raised. One appended after it requires this line to name the new last value.
static_assert(static_cast<std::size_t>(AuditAction::AdminLinkDisconnect) + 1 == kAuditActionCount);

constexpr std::array<std::string_view, 4> kOutcomeWords = {"success", "applied", "rejected",
                                                           "failure"};

// The one insert of an audit row; a NULL time is the moment of the insert.
constexpr std::string_view kInsertAuditEvent =
    "INSERT INTO audit_events (occurred_at, actor, action, target, outcome, details_json) VALUES "
    "(COALESCE(?1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), ?2, ?3, ?4, ?5, ?6)";

} // namespace

std::string_view audit_action_name(AuditAction action) noexcept {
  return enum_word(kActionNames, action);
}

std::string_view audit_outcome_word(AuditOutcome outcome) noexcept {
  return enum_word(kOutcomeWords, outcome);
}

std::expected<void, AccountStoreError>
insert_audit_event(const Database& db, std::string_view actor, AuditAction action,
                   std::string_view target, AuditOutcome outcome, std::string_view details_json) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  if (auto inserted = insert_audit_event(*connection, actor, action, target, outcome, details_json);
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  return {};
}

std::expected<void, SqliteError>
insert_audit_event(Connection& connection, std::string_view actor, AuditAction action,
                   std::string_view target, AuditOutcome outcome, std::string_view details_json) {
  // The nullopt binds ?1 as NULL, which makes COALESCE take SQLite's clock.
  return execute(connection, kInsertAuditEvent, std::nullopt, actor, audit_action_name(action),
                 target, audit_outcome_word(outcome), details_json);
}

std::expected<void, SqliteError>
insert_audit_row(Connection& connection, std::string_view occurred_at, std::string_view actor,
                 std::string_view action, std::string_view target, std::string_view outcome,
                 std::string_view details_json) {
  // Action and outcome are bound as given, without a check against the word tables above.
  return execute(connection, kInsertAuditEvent, occurred_at, actor, action, target, outcome,
                 details_json);
}

std::expected<AdminReadRevisions, AccountStoreError> load_admin_read_revisions(const Database& db) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto users =
      query_int64(*connection, "SELECT revision FROM admin_read_revisions WHERE scope = 'users'");
  if (!users) {
    return std::unexpected(std::move(users.error()));
  }
  auto bans =
      query_int64(*connection, "SELECT revision FROM admin_read_revisions WHERE scope = 'bans'");
  if (!bans) {
    return std::unexpected(std::move(bans.error()));
  }
  // Both members are 64-bit integers, so swapping them would still compile; users comes first, as
  // in the struct.
  return AdminReadRevisions{*users, *bans};
}

std::expected<std::int64_t, AccountStoreError> read_admin_read_revision(Connection& connection,
                                                                        std::string_view scope) {
  auto revision =
      query_int64(connection, "SELECT revision FROM admin_read_revisions WHERE scope = ?1", scope);
  if (!revision) {
    return std::unexpected(std::move(revision.error()));
  }
  return *revision;
}

} // namespace kestrum
