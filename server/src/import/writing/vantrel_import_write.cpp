/*
 * Carries out a selection in two stages that meet in a map keyed by users-file line. The first
 * stage hashes and seals a password for the selected users and may take long; the second joins
 * those credentials with the source users into rows, then writes accounts, bans, linked servers
 * and the audit row before a single commit. Rows are built before the lock is taken, so a missing
 * credential is reported without touching the database. A difference between what is replaced and
 * what the selection announced ends the write as a changed target.
 */
#include "import/writing/vantrel_import_write.hpp"

#include <optional>

#include "core/uuid.hpp"
#include "encoding/hex_digits.hpp"
#include "encoding/utf8.hpp"
#include "import/writing/vantrel_settings_apply.hpp"
#include "links/store/linked_server_repository.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/import/vantrel_selection_apply.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/passwords/secret_bytes.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

std::unexpected<VantrelImportError> write_changed(std::string_view part) {
  return std::unexpected(VantrelImportError{VantrelImportError::TargetChanged{std::string(part)}});
}

std::unexpected<VantrelImportError> write_store_error(AccountStoreError error) {
  return std::unexpected(import_error_from_store(std::move(error)));
}

// Empty when the random draw fails or is not 16 bytes long; the length test keeps the copy below
// inside the UUID. The text is 9 + 36 = 45 bytes, well within the limit that
// storable_import_password sets.
std::optional<std::string> unusable_import_password() {
  const auto drawn = random_uuid_v4();
  if (!drawn || drawn->size() != 16) {
    return std::nullopt;
  }
  Uuid uuid;
  std::copy(drawn->begin(), drawn->end(), uuid.bytes.begin());
  return "unusable-" + uuid_hyphenated(uuid);
}

// The limit counts bytes, not characters: a character of three UTF-8 bytes uses three of the 1024.
bool storable_import_password(std::string_view text) {
  return !text.empty() && text.size() <= 1024 && encoding::is_printable_utf8(text);
}

// Needs a selection with a users part, which is dereferenced without a test; the caller checks it
// first. Rows keep the order of `selected`.
std::expected<std::vector<SelectedImportAccount>, VantrelImportError>
selected_accounts(const VantrelImportSelection& selection, const PreparedPasswords& passwords) {
  std::vector<SelectedImportAccount> rows;
  const auto& users = *selection.users;
  for (const auto index : users.selected) {
    // `selected` holds positions in the source list, while credentials are found by the user's
    // line number. The two must not be mixed up.
    const auto& user = selection.source.users[index];
    const auto credential = passwords.by_line.find(user.line);
    if (credential == passwords.by_line.end()) {
      return write_changed("users");
    }
    // Turns the hex written by prepare_import_passwords back into bytes. Both sides use lower
    // case, and text that does not parse is reported like a missing credential.
    auto sealed = encoding::parse_hex_text(credential->second.stored, encoding::HexCase::Lower);
    if (!sealed) {
      return write_changed("users");
    }
    SelectedImportAccount row;
    row.account.point_balance = user.points;
    row.account.level = user.level;
    row.account.username = user.name;
    row.account.downloads = user.downloads;
    row.account.uploads = user.uploads;
    row.account.state_bits = user.state_bits;
    // For a cleared line, last_seen and last_ipv4 keep the row's initial values, so the old
    // activity is not carried over.
    if (std::ranges::find(users.cleared_leech_lines, user.line) == users.cleared_leech_lines.end()) {
      row.account.last_seen = user.last_seen;
      const auto& ip = user.last_ipv4;
      row.account.last_ipv4 = static_cast<std::uint32_t>(ip[0]) |
                              (static_cast<std::uint32_t>(ip[1]) << 8) |
                              (static_cast<std::uint32_t>(ip[2]) << 16) |
                              (static_cast<std::uint32_t>(ip[3]) << 24);
    }
    row.password_hash = credential->second.hash;
    row.sealed_password = std::move(*sealed);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Mismatch::None means the failure came from the store, so only then is `failure.store` reported.
std::expected<void, VantrelImportError> selection_failure(const VantrelSelectionFailure& failure) {
  using Mismatch = VantrelSelectionFailure::Mismatch;
  switch (failure.mismatch) {
  case Mismatch::Accounts:
    return write_changed("users");
  case Mismatch::Bans:
    return write_changed("bans");
  case Mismatch::None:
    break;
  }
  return write_store_error(failure.store);
}

} // namespace

std::expected<PreparedPasswords, VantrelImportError>
prepare_import_passwords(const VantrelImportSelection& selection, const ApplicationCipher& cipher,
                         const PasswordProgress& progress) {
  PreparedPasswords prepared;
  if (!selection.users) {
    return prepared;
  }
  const auto& selected = selection.users->selected;
  for (std::size_t done = 0; done < selected.size(); ++done) {
    const auto& user = selection.source.users[selected[done]];
    std::string text;
    if (user.password) {
      text = std::string(user.password->view());
    } else if (auto drawn = unusable_import_password()) {
      text = std::move(*drawn);
    } else {
      // Without random bytes there is no substitute password, and the whole preparation stops
      // rather than skipping the user.
      return write_store_error(AccountStoreError::of(AccountStoreError::Kind::Encryption));
    }
    // Wipes the plain password whenever this iteration ends, early returns included. It is
    // declared after `text`, so it is destroyed first, while the string still exists.
    struct Wipe {
      std::string& bytes;
      ~Wipe() { wipe_secret(bytes); }
    } wipe{text};
    if (!storable_import_password(text)) {
      return write_store_error(AccountStoreError::of(AccountStoreError::Kind::InvalidPassword));
    }
    auto hash = hash_password(text);
    if (!hash) {
      return write_store_error(std::move(hash.error()));
    }
    auto sealed = seal_secret(cipher, text);
    if (!sealed) {
      return write_store_error(std::move(sealed.error()));
    }
    prepared.by_line[user.line] = PreparedPassword{encoding::lower_hex(*sealed), std::move(*hash)};
    // The hex copy is already in the map, so the raw sealed bytes are no longer needed.
    wipe_secret(*sealed);
    // An empty function would throw when called, hence the test. With three users the calls are
    // (1, 3), (2, 3) and (3, 3).
    if (progress) {
      progress(done + 1, selected.size());
    }
  }
  return prepared;
}

std::expected<void, VantrelImportError>
run_import_users_transaction(const Database& database, const ApplicationCipher& cipher,
                             const VantrelImportSelection& selection,
                             const PreparedPasswords& passwords, const JsonValue& report,
                             std::string_view actor) {
  std::vector<SelectedImportAccount> accounts;
  std::vector<std::string> overwritten;
  if (selection.users) {
    auto rows = selected_accounts(selection, passwords);
    if (!rows) {
      return std::unexpected(rows.error());
    }
    accounts = std::move(*rows);
    // Takes the names as stored in the database, not as spelled in the users file, to announce
    // which accounts may be replaced.
    for (const auto& [key, existing] : selection.users->existing) {
      overwritten.push_back(existing.name);
    }
  }
  // Declared before the transaction and therefore destroyed after it: the guard is still held
  // while the commit or rollback happens.
  auto guard = begin_auth_revision(database.auth_revision_clock());
  if (!guard) {
    return write_store_error(std::move(guard.error()));
  }
  auto write = begin_immediate_write(database);
  if (!write) {
    return write_store_error(std::move(write.error()));
  }
  // Leaving this scope without the commit rolls every row back.
  auto& [connection, transaction] = *write;
  if (selection.users) {
    // The same planned setting that select_import_users judged the names by, so both stages apply
    // one rule.
    const bool multibyte = selection.prepared.plan.settings.runtime.allow_two_byte_username;
    if (auto written = write_selected_accounts(*connection, accounts, multibyte, overwritten);
        !written) {
      return selection_failure(written.error());
    }
  }
  if (selection.targets.contains(ImportTarget::Bans)) {
    const auto bans = link_ban_rows(selection.source.bans);
    if (auto written = write_selected_bans(*connection, bans, selection.replaced_bans); !written) {
      return selection_failure(written.error());
    }
  }
  if (selection.targets.contains(ImportTarget::Links)) {
    std::vector<LinkedServerDefinition> definitions;
    for (const auto& planned : selection.prepared.plan.linked_servers) {
      definitions.push_back(linked_server_definition(planned));
    }
    auto replaced = import_linked_servers(*connection, cipher, definitions);
    if (!replaced) {
      return std::unexpected(VantrelImportError{VantrelImportError::TargetLinkSettings{
          ImportErrorSource{error_debug(replaced.error())}}});
    }
    // The replacement has already been made inside the transaction when this comparison runs;
    // returning here undoes it. Order counts as well: `replaced_links` was filled from a set and
    // is ascending.
    if (*replaced != selection.replaced_links) {
      return write_changed("linked-servers");
    }
  }
  // Shares the transaction with the rows, so an "applied" entry cannot remain when the import
  // itself is rolled back.
  if (auto audited = insert_vantrel_import_audit(*connection, actor, AuditOutcome::Applied,
                                                 report.to_json_text());
      !audited) {
    return write_store_error(std::move(audited.error()));
  }
  if (auto committed = transaction.commit(); !committed) {
    return write_store_error(AccountStoreError(std::move(committed.error())));
  }
  return {};
}

} // namespace kestrum
