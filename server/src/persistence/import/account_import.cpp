#include "persistence/import/account_import.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"
#include "persistence/accounts/account_row_operations.hpp"
#include "persistence/accounts/password_change.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/passwords/secret_bytes.hpp"
#include "persistence/schema/schema_inspection.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

constexpr std::string_view kImportActor = "vantrel-import";

// An account ready to be written; its sealed password is wiped when it goes.
struct PreparedImport {
  const ImportedAccount* source = nullptr;
  std::string key;
  std::string hash;
  std::string sealed;

  PreparedImport() = default;
  PreparedImport(PreparedImport&&) noexcept = default;
  PreparedImport& operator=(PreparedImport&&) noexcept = default;
  PreparedImport(const PreparedImport&) = delete;
  PreparedImport& operator=(const PreparedImport&) = delete;
  ~PreparedImport() { wipe_secret(sealed); }
};

bool import_password_usable(std::string_view password) {
  return !password.empty() && password_bytes_storable(password) &&
         encoding::is_printable_utf8(password);
}

std::optional<std::string> unusable_password() {
  const std::optional<std::string> id = random_uuid_v4();
  if (!id) {
    return std::nullopt;
  }
  std::string text = "unusable-";
  for (const char byte : *id) {
    text += fmt::format("{:02x}", static_cast<unsigned char>(byte));
  }
  return text;
}

std::expected<PreparedImport, AccountStoreError> prepare_import(const Database& db,
                                                                const ImportedAccount& account) {
  if (!validate_user_name(account.username, true)) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidAccountInput));
  }
  std::string password;
  if (account.password) {
    password = *account.password;
  } else if (auto drawn = unusable_password()) {
    password = std::move(*drawn);
  } else {
    return std::unexpected(AccountStoreError::of(Kind::Encryption));
  }
  const WipeSecretOnExit wipe(password);
  if (!import_password_usable(password)) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidPassword));
  }
  auto forms = hash_and_seal_password(db, password);
  if (!forms) {
    return std::unexpected(std::move(forms.error()));
  }
  if (!stored_link_sync_counters(account)) {
    wipe_secret(forms->sealed);
    return std::unexpected(AccountStoreError::of(Kind::InvalidAccountInput));
  }
  PreparedImport prepared;
  prepared.source = &account;
  prepared.key = encoding::unicode_lowercase(account.username);
  prepared.hash = std::move(forms->hash);
  prepared.sealed = std::move(forms->sealed);
  return prepared;
}

std::expected<void, AccountStoreError> write_import(Connection& connection,
                                                    const PreparedImport& prepared) {
  return insert_imported_account(connection, *prepared.source, prepared.key, prepared.hash,
                                 prepared.sealed, kImportActor);
}

} // namespace

std::expected<void, AccountStoreError>
insert_imported_account(Connection& connection, const ImportedAccount& account,
                        std::string_view key, std::string_view password_hash,
                        std::string_view sealed_password, std::string_view creator) {
  const std::optional<std::string> id = random_uuid_v4();
  if (!id) {
    return std::unexpected(AccountStoreError::of(Kind::Encryption));
  }
  const std::optional<LinkSyncCounters> counters = stored_link_sync_counters(account);
  if (!counters) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidAccountInput));
  }
  return insert_account_rows(connection, NewAccountRows{.user_id = *id,
                                                        .username = account.username,
                                                        .username_key = key,
                                                        .password_hash = password_hash,
                                                        .level = account.level,
                                                        .created_by = creator,
                                                        .sealed_password = sealed_password,
                                                        .counters = *counters,
                                                        .link_created_by = creator,
                                                        .last_set_by = creator,
                                                        .point_balance = account.point_balance});
}

std::expected<void, AccountStoreError>
insert_vantrel_import_audit(Connection& connection, std::string_view actor, AuditOutcome outcome,
                            std::string_view details_json) {
  if (auto done = insert_audit_event(connection, actor, AuditAction::AdminImportVantrel, "vantrel",
                                     outcome, details_json);
      !done) {
    return store_failure(std::move(done.error()));
  }
  return {};
}

std::expected<std::uint64_t, AccountStoreError> count_import_target_users(const Database& target) {
  auto connection = target.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto count = count_rows(*connection, IntegrityCount::Users);
  if (!count) {
    return std::unexpected(std::move(count.error()));
  }
  // COUNT(*) is never negative.
  return static_cast<std::uint64_t>(*count);
}

std::expected<std::uint64_t, AccountStoreError>
import_vantrel_accounts(const Database& db, std::span<const ImportedAccount> accounts,
                        std::string_view details_json) {
  if (auto cipher = get_or_create_application_secret(db); !cipher) {
    return std::unexpected(std::move(cipher.error()));
  }
  std::vector<PreparedImport> prepared;
  prepared.reserve(accounts.size());
  for (const ImportedAccount& account : accounts) {
    auto ready = prepare_import(db, account);
    if (!ready) {
      return std::unexpected(std::move(ready.error()));
    }
    prepared.push_back(std::move(*ready));
  }

  auto clock = begin_auth_revision(db.auth_revision_clock());
  if (!clock) {
    return std::unexpected(std::move(clock.error()));
  }
  auto write = begin_immediate_write(db);
  if (!write) {
    return std::unexpected(std::move(write.error()));
  }
  // Leaving this scope without the commit rolls the transaction back.
  auto& [connection, transaction] = *write;
  auto users = count_rows(*connection, IntegrityCount::Users);
  if (!users) {
    return std::unexpected(std::move(users.error()));
  }
  if (*users > 0) {
    return std::unexpected(AccountStoreError::import_target_not_empty(*users));
  }
  for (const PreparedImport& account : prepared) {
    if (auto written = write_import(*connection, account); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  if (auto audited = insert_vantrel_import_audit(*connection, kImportActor, AuditOutcome::Applied,
                                                 details_json);
      !audited) {
    return std::unexpected(std::move(audited.error()));
  }
  if (auto committed = transaction.commit(); !committed) {
    return std::unexpected(AccountStoreError(std::move(committed.error())));
  }
  return static_cast<std::uint64_t>(prepared.size());
}

} // namespace kestrum
