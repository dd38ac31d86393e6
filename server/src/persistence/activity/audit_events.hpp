#pragma once

// Audit rows and administration read revisions.
//
// Administrative and security-relevant actions leave one row each in `audit_events`:
// when (`occurred_at`, set by SQLite as UTC ISO-8601 text with milliseconds), who
// (`actor`: an administrator's name or a fixed word of the calling path such as
// "command-line"), what (`action`, an AuditAction name), on what (`target`, free text),
// how it ended (`outcome`, an AuditOutcome word) and `details_json` (a JSON object as
// text, chosen by the caller and stored unchanged; the table refuses anything but an
// object, which then fails as `Storage`). Operations that write audit rows inside their
// own transactions use the same column meanings and these names.
//
// The administration web application learns whether its cached user and ban lists are
// stale from `admin_read_revisions`: one non-negative counter per scope, raised only by
// the schema's triggers (scope "users" for changes of users, user_link_sync,
// registration_presence and friend_accounts; "bans" for ban_entries and ban_link_sync).
//
// Every function blocks; asynchronous callers run it on the blocking-work pool. Audit
// writing is best effort for its callers: a failed insert is reported by the caller and
// the action itself is not undone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// The audited actions: a closed set, stored and logged by name. The numbers are the
// values' order and never change; the operation log's audit records use the same table.
enum class AuditAction : std::uint8_t {
  AdminAccessUpdate,                       // "admin.access.update"
  DatabaseBackupManual,                    // "database.backup.manual"
  DatabaseRestoreStage,                    // "database.restore.stage"
  DatabaseRestoreApplied,                  // "database.restore.applied"
  PointsBalanceAdjust,                     // "points.balance.adjust"
  ServerRestart,                           // "server.restart"
  ServerReboot,                            // "server.reboot"
  ServerShutdown,                          // "server.shutdown"
  AuthenticationLoginUnregisteredRejected, // "authentication.login.unregistered_rejected"
  AdminAccessControlUpdate,                // "admin.access_control.update"
  AdminSmtpUpdate,                         // "admin.smtp.update"
  AdminBanRemove,                          // "admin.ban.remove"
  AdminBanAdd,                             // "admin.ban.add"
  AdminStartupRegistrationUpdate,          // "admin.startup_registration.update"
  AdminPasswordGenerated,                  // "admin.password.generated"
  AdminPasswordGeneratedSettings,          // "admin.password.generated.settings"
  AdminPasswordReissueMailed,              // "admin.password.reissue.mailed"
  AuthenticationPasswordReissueConsumed,   // "authentication.password.reissue.consumed"
  AdminPasswordChange,                     // "admin.password.change"
  AdminPasswordClear,                      // "admin.password.clear"
  AdminSmtpTest,                           // "admin.smtp.test"
  AdminRecoveryEmailUpdate,                // "admin.recovery_email.update"
  AdminPortVerification,                   // "admin.port_verification"
  AdminImportVantrel,                      // "admin.import.vantrel"
  AdminUserDisconnect,                     // "admin.user.disconnect"
  AdminUserMuzzle,                         // "admin.user.muzzle"
  AdminUserCloak,                          // "admin.user.cloak"
  AdminUserLevel,                          // "admin.user.level"
  AdminUserDelete,                         // "admin.user.delete"
  AdminUserRegister,                       // "admin.user.register"
  AdminVantrelCompatUpdate,                // "admin.vantrel_compat.update"
  AdminLinkDisconnect,                     // "admin.link.disconnect"
};
inline constexpr std::size_t kAuditActionCount = 32;

// How an audited action ended, in this order.
enum class AuditOutcome : std::uint8_t { Success, Applied, Rejected, Failure };

// The stored name, e.g. "admin.access.update"; the stored word, e.g. "success".
[[nodiscard]] std::string_view audit_action_name(AuditAction action) noexcept;
[[nodiscard]] std::string_view audit_outcome_word(AuditOutcome outcome) noexcept;

// Inserts one row on a connection of its own, in autocommit mode. Any SQLite failure,
// including details that are not a JSON object, is `Storage`.
[[nodiscard]] std::expected<void, AccountStoreError>
insert_audit_event(const Database& db, std::string_view actor, AuditAction action,
                   std::string_view target, AuditOutcome outcome, std::string_view details_json);
// The same row on the caller's connection, inside the caller's transaction when one is
// open, so that the row stands or falls with the action it records.
[[nodiscard]] std::expected<void, SqliteError>
insert_audit_event(Connection& connection, std::string_view actor, AuditAction action,
                   std::string_view target, AuditOutcome outcome, std::string_view details_json);
// A row whose every column the caller gives as the stored text: `occurred_at` in the
// column's form, taken when the action happened (the operation log's audit writer
// takes it then and writes the row later on a thread of its own), and the action and
// outcome already as their stored words.
[[nodiscard]] std::expected<void, SqliteError>
insert_audit_row(Connection& connection, std::string_view occurred_at, std::string_view actor,
                 std::string_view action, std::string_view target, std::string_view outcome,
                 std::string_view details_json);

struct AdminReadRevisions {
  std::int64_t users = 0;
  std::int64_t bans = 0;

  friend bool operator==(const AdminReadRevisions&, const AdminReadRevisions&) = default;
};

// Both revisions, read on a connection of its own. A missing scope row or a value that
// is not an INTEGER is `Storage`.
[[nodiscard]] std::expected<AdminReadRevisions, AccountStoreError>
load_admin_read_revisions(const Database& db);

// The revision of `scope` on the caller's connection, so a list and its revision can
// be read in one transaction. A missing row is `Storage`.
[[nodiscard]] std::expected<std::int64_t, AccountStoreError>
read_admin_read_revision(Connection& connection, std::string_view scope);

} // namespace kestrum
