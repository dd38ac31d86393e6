/*
 * Keeps the administrator's credential and the access policy in step and decides which policy the
 * server applies. Storing and clearing each change the settings section, the policy row and the
 * audit log inside one write transaction, so an error from a step undoes the others. Loading
 * filters out damaged credentials, and both sign-in and policy resolution build on it, so an
 * unreadable document counts as no credential in either. Resolution only computes a result and
 * writes nothing back.
 */
#include "persistence/admin/admin_credential.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"
#include "json/json_text_writer.hpp"
#include "persistence/accounts/account_row_operations.hpp"
#include "persistence/activity/audit_events.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/settings/side_section_store.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/stored_integer.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

// Load, store and clear all address the credential by this section name; changing it would leave
// an already stored credential unfound.
constexpr std::string_view kCredentialSection = "admin_credentials";

constexpr std::string_view kUpdatePolicy =
    "UPDATE admin_access_policy SET exposure = ?1, password_configured = ?2 WHERE singleton = 1";

// The policy row must exist: exactly one row changes, or the schema is not what the
// store relies on.
std::expected<void, AccountStoreError>
update_policy(Connection& connection, bool password_configured, AdminExposure exposure) {
  return update_one_row(connection, kUpdatePolicy, Kind::InvalidSchema,
                        admin_exposure_word(exposure), password_configured ? 1 : 0);
}

// Details of the access audit row, members in key order:
// {"credentials<Key>":<bool>,"exposure":"<word>","passwordConfigured":<bool>}.
std::string access_audit_details(std::string_view credentials_key, bool credentials_value,
                                 AdminExposure exposure, bool password_configured) {
  // The caller picks the first key, and both in use sort before "exposure". Storing a new
  // credential for a password-protected lan policy gives
  // {"credentialsReplaced":true,"exposure":"lan","passwordConfigured":true}.
  std::string out = "{";
  append_json_string(out, credentials_key);
  out += credentials_value ? ":true," : ":false,";
  append_json_string(out, "exposure");
  out.push_back(':');
  append_json_string(out, admin_exposure_word(exposure));
  out.push_back(',');
  append_json_string(out, "passwordConfigured");
  out += password_configured ? ":true}" : ":false}";
  return out;
}

// A failed insert is returned as an error instead of being ignored, so the access change it
// describes is rolled back too.
std::expected<void, AccountStoreError>
insert_access_audit(Connection& connection, std::string_view actor, const std::string& details) {
  if (auto inserted = insert_audit_event(connection, actor, AuditAction::AdminAccessUpdate,
                                         "admin-access", AuditOutcome::Success, details);
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  return {};
}

// Checks form only: the name must pass validation and the hash must parse. Whether a password
// matches is decided in authenticate_admin_credential.
bool is_usable(const StoredAdminCredential& credential) {
  return validate_user_name(credential.username, true).has_value() &&
         parse_phc_string(credential.password_hash).has_value();
}

} // namespace

std::string_view admin_exposure_word(AdminExposure exposure) noexcept {
  switch (exposure) {
  case AdminExposure::Loopback:
    return "loopback";
  case AdminExposure::Lan:
    return "lan";
  case AdminExposure::External:
    return "external";
  }
  // Reached only by a value outside the three enumerators; it falls back to the narrowest
  // exposure.
  return "loopback";
}

// Compares against the words admin_exposure_word produces, so reading and writing share one
// spelling; "LAN" matches nothing. A new exposure has to be added to this list as well as to the
// switch.
std::optional<AdminExposure> parse_admin_exposure(std::string_view word) noexcept {
  for (const AdminExposure exposure :
       {AdminExposure::Loopback, AdminExposure::Lan, AdminExposure::External}) {
    if (word == admin_exposure_word(exposure)) {
      return exposure;
    }
  }
  return std::nullopt;
}

const JsonDocumentType<StoredAdminCredential>& StoredAdminCredential::json_type() {
  using D = StoredAdminCredential;
  static const JsonDocumentType<D> type("StoredAdminCredential", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::username>("username"),
                                            json_field<&D::password_hash>("passwordHash"),
                                        });
  return type;
}

std::expected<AdminAccessPolicy, AccountStoreError> load_admin_access_policy(const Database& db) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto statement = connection->prepare(
      "SELECT exposure, password_configured FROM admin_access_policy WHERE singleton = 1");
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  // The singleton row is expected to exist, so its absence ends here as an error and is not
  // replaced by a default policy.
  if (auto row = statement->step_row(); !row) {
    return std::unexpected(std::move(row.error()));
  }
  auto word = statement->read_text(0);
  if (!word) {
    return std::unexpected(std::move(word.error()));
  }
  auto flag = statement->read_int64(1);
  if (!flag) {
    return std::unexpected(std::move(flag.error()));
  }
  const std::optional<AdminExposure> exposure = parse_admin_exposure(*word);
  const std::optional<bool> configured = stored_flag(*flag);
  // Text and number can both be read and still be meaningless, such as a flag of 2; this is
  // reported instead of being guessed into a policy.
  if (!exposure || !configured) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidSchema));
  }
  return AdminAccessPolicy{*configured, *exposure};
}

std::expected<std::optional<StoredAdminCredential>, AccountStoreError>
load_admin_credential(const Database& db) {
  // Every request of a signed-in page reads the credential again; a fresh connection
  // would parse the whole schema each time, holding one of the few re-check permits
  // for far longer than the read itself takes.
  auto connection = db.lease_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto stored =
      find_first_row(*connection, "SELECT json_value FROM app_settings WHERE section = ?1",
                     read_optional_text_column, kCredentialSection);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // No row and a NULL value both leave the credential absent.
  const std::optional<std::string> text = std::move(*stored).value_or(std::nullopt);
  if (!text) {
    return std::optional<StoredAdminCredential>{};
  }
  auto credential = json_from_text<StoredAdminCredential>(*text);
  // Damage is logged and answered as absence, not as an error, so callers need no separate case
  // for it. The row itself is left in place.
  if (!credential || !is_usable(*credential)) {
    DiagnosticLine("KESTRUM_ADMIN_CREDENTIAL_INVALID treated-as-absent")
        .field("section", kCredentialSection)
        .emit();
    return std::optional<StoredAdminCredential>{};
  }
  return std::optional<StoredAdminCredential>(std::move(*credential));
}

std::expected<std::optional<StoredAdminCredential>, AccountStoreError>
authenticate_admin_credential(const Database& db, std::string_view user_name,
                              std::string_view password) {
  auto loaded = load_admin_credential(db);
  // Passes on both a database error and an absent credential unchanged; below this point a
  // credential is present.
  if (!loaded || !*loaded) {
    return loaded;
  }
  // The hash is verified before the names are compared, so a wrong user name costs the same
  // hashing work as a wrong password.
  auto verified = verify_password_hash((*loaded)->password_hash, password);
  if (!verified) {
    return std::unexpected(std::move(verified.error()));
  }
  // Both sides are folded, so "Admin" signs in to an account stored as "ADMIN".
  const bool names_equal =
      encoding::unicode_lowercase(user_name) == encoding::unicode_lowercase((*loaded)->username);
  if (!*verified || !names_equal) {
    return std::optional<StoredAdminCredential>{};
  }
  return loaded;
}

std::expected<AdminAccessResolution, AccountStoreError>
resolve_admin_access_policy(const Database& db, bool password_configured, AdminExposure exposure) {
  const AdminAccessPolicy stored{password_configured, exposure};
  // For a stored policy of lan with a password but no usable credential, this gives stored {true,
  // Lan}, effective {false, Loopback} and downgraded true.
  const AdminAccessResolution downgraded{stored, AdminAccessPolicy{false, AdminExposure::Loopback},
                                         true};
  if (!password_configured) {
    // Only the administrator's own machine may reach the page without a password: a
    // wider exposure without one would hand the server to anyone on that network.
    if (exposure != AdminExposure::Loopback) {
      return downgraded;
    }
    return AdminAccessResolution{stored, stored, false};
  }
  // Only a policy that claims a password needs this read; the cases without one have already
  // returned.
  auto credential = load_admin_credential(db);
  if (!credential) {
    return std::unexpected(std::move(credential.error()));
  }
  if (!*credential) {
    return downgraded;
  }
  return AdminAccessResolution{stored, stored, false};
}

std::expected<void, AccountStoreError>
store_admin_access_policy(const Database& db, bool password_configured, AdminExposure exposure,
                          const std::optional<StoredAdminCredential>& new_credential,
                          std::string_view actor) {
  // Declared first so that it is released last, after the transaction has ended.
  std::optional<AuthRevisionGuard> revision;
  // Taken before the write transaction begins, so a clock that cannot advance stops the call
  // before anything is written. A change of policy alone leaves the guard empty and the clock
  // untouched.
  if (new_credential) {
    auto guard = begin_auth_revision(db.auth_revision_clock());
    if (!guard) {
      return std::unexpected(std::move(guard.error()));
    }
    revision.emplace(std::move(*guard));
  }
  std::string credential_text;
  if (new_credential) {
    // The document writer copies bytes as they are; only UTF-8 makes a JSON text.
    if (!encoding::is_valid_utf8(new_credential->username) ||
        !encoding::is_valid_utf8(new_credential->password_hash)) {
      return std::unexpected(AccountStoreError::of(Kind::InvalidAccountInput));
    }
    // Built before the transaction starts, so the database's write lock is not held while the text
    // is checked and serialised.
    credential_text = json_to_text(*new_credential);
  }
  return in_write_transaction(
      db, [&](Connection& connection) -> std::expected<void, AccountStoreError> {
        if (new_credential) {
          if (auto stored = upsert_settings_section_text(connection, kCredentialSection,
                                                         credential_text, actor);
              !stored) {
            return std::unexpected(std::move(stored.error()));
          }
        }
        if (auto updated = update_policy(connection, password_configured, exposure); !updated) {
          return updated;
        }
        // Records whether a credential was supplied, never the name or hash, so neither reaches
        // the audit details.
        const std::string details = access_audit_details(
            "credentialsReplaced", new_credential.has_value(), exposure, password_configured);
        if (auto audited = insert_access_audit(connection, actor, details); !audited) {
          return audited;
        }
        return {};
      });
}

std::expected<bool, AccountStoreError> clear_admin_credentials(const Database& db,
                                                               std::string_view actor) {
  return in_write_transaction(
      db, [&](Connection& connection) -> std::expected<bool, AccountStoreError> {
        // Deletes by section without parsing the document, so a damaged credential that loading
        // treats as absent is still removed and counted.
        auto deleted = execute_counted(connection, "DELETE FROM app_settings WHERE section = ?1",
                                       kCredentialSection);
        if (!deleted) {
          return std::unexpected(std::move(deleted.error()));
        }
        const bool removed = *deleted > 0;
        // Runs even when nothing was deleted, because the policy may still claim a password or a
        // wider exposure.
        if (auto updated = update_policy(connection, false, AdminExposure::Loopback); !updated) {
          return std::unexpected(std::move(updated.error()));
        }
        const std::string details =
            access_audit_details("credentialsRemoved", removed, AdminExposure::Loopback, false);
        if (auto audited = insert_access_audit(connection, actor, details); !audited) {
          return std::unexpected(std::move(audited.error()));
        }
        // False is a successful answer meaning there was no row to delete; failures travel in the
        // error side, and the transaction commits either way.
        return removed;
      });
}

} // namespace kestrum
