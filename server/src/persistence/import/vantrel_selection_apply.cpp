#include "persistence/import/vantrel_selection_apply.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "core/user_level.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/access/ban_lists.hpp"
#include "persistence/access/ban_masks.hpp"
#include "persistence/access/ban_times.hpp"
#include "persistence/accounts/account_row_operations.hpp"
#include "persistence/accounts/account_version.hpp"
#include "persistence/activity/audit_events.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/points/point_store.hpp"
#include "persistence/sqlite/account_rows.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;
using Mismatch = VantrelSelectionFailure::Mismatch;

constexpr std::string_view kSelectionCreator = "vantrel-import";

std::unexpected<VantrelSelectionFailure> store_refusal(AccountStoreError error) {
  return std::unexpected(VantrelSelectionFailure{Mismatch::None, std::move(error)});
}
std::unexpected<VantrelSelectionFailure> store_refusal(Kind kind) {
  return store_refusal(AccountStoreError::of(kind));
}
std::unexpected<VantrelSelectionFailure> sqlite_refusal(SqliteError error) {
  return store_refusal(AccountStoreError(std::move(error)));
}

std::expected<void, VantrelSelectionFailure> insert_new_account(Connection& connection,
                                                                const SelectedImportAccount& row,
                                                                std::string_view key) {
  if (auto inserted = insert_imported_account(connection, row.account, key, row.password_hash,
                                              row.sealed_password, kSelectionCreator);
      !inserted) {
    return store_refusal(std::move(inserted.error()));
  }
  return {};
}

std::expected<void, VantrelSelectionFailure>
overwrite_account(Connection& connection, const SelectedImportAccount& row, std::string_view id,
                  bool present) {
  const ImportedAccount& account = row.account;
  if (!present) {
    if (auto reset = reset_account_for_reuse(connection, id, kSelectionCreator, false); !reset) {
      return store_refusal(std::move(reset.error()));
    }
    if (auto done = execute(connection,
                            "UPDATE registration_presence SET present = 1 WHERE user_id = ?1",
                            as_blob(id));
        !done) {
      return sqlite_refusal(std::move(done.error()));
    }
    if (auto done = execute(connection,
                            "UPDATE users SET deleted_at = 0, deleted_by = '' WHERE id = ?1",
                            as_blob(id));
        !done) {
      return sqlite_refusal(std::move(done.error()));
    }
  }
  const auto one_row = [&](std::expected<std::int64_t, SqliteError> changed)
      -> std::expected<void, VantrelSelectionFailure> {
    if (!changed) {
      return sqlite_refusal(std::move(changed.error()));
    }
    if (*changed != 1) {
      return store_refusal(Kind::InvalidStoredAccount);
    }
    return {};
  };
  if (auto done =
          one_row(execute_counted(connection,
                                  "UPDATE users SET username = ?2, password_hash = ?3, "
                                  "password_kind = 'normal', level = ?4, updated_at = "
                                  "unixepoch() WHERE id = ?1",
                                  as_blob(id), account.username, row.password_hash, account.level));
      !done) {
    return done;
  }
  if (auto done = one_row(execute_counted(
          connection,
          "UPDATE user_link_sync SET password_ciphertext = ?2, credential_encoding = "
          "'rozuzudo_encoded', downloads = ?3, uploads = ?4, last_ipv4 = ?5, last_seen = ?6, "
          "state_bits = ?7, last_set_by = ?8, " KESTRUM_NEXT_ACCOUNT_VERSION_SQL
          " WHERE user_id = ?1",
          as_blob(id), as_blob(row.sealed_password), static_cast<std::int64_t>(account.downloads),
          static_cast<std::int64_t>(account.uploads), static_cast<std::int64_t>(account.last_ipv4),
          static_cast<std::int64_t>(account.last_seen),
          static_cast<std::int64_t>(account.state_bits), kSelectionCreator));
      !done) {
    return done;
  }
  if (account.point_balance) {
    if (auto done =
            one_row(execute_counted(connection,
                                    "UPDATE point_accounts SET balance = ?2, updated_at = "
                                    "strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE user_id = ?1",
                                    as_blob(id), *account.point_balance));
        !done) {
      return done;
    }
  }
  if (auto done =
          execute(connection, "DELETE FROM password_reissue_pending WHERE user_id = ?1", as_blob(id));
      !done) {
    return sqlite_refusal(std::move(done.error()));
  }
  return {};
}

struct StoredAccountRow {
  std::string id;
  std::string name;
  bool present = false;
};

std::expected<std::optional<StoredAccountRow>, VantrelSelectionFailure>
find_account_by_key(Connection& connection, std::string_view key) {
  auto lookup = connection.prepare(
      "SELECT users.id, users.username, registration_presence.present FROM users JOIN "
      "registration_presence ON registration_presence.user_id = users.id WHERE "
      "users.username_key = ?1");
  if (!lookup) {
    return sqlite_refusal(std::move(lookup.error()));
  }
  if (auto bound = lookup->bind_all(key); !bound) {
    return sqlite_refusal(std::move(bound.error()));
  }
  auto stepped = lookup->step();
  if (!stepped) {
    return sqlite_refusal(std::move(stepped.error()));
  }
  if (!*stepped) {
    return std::optional<StoredAccountRow>{};
  }
  auto id = lookup->read_blob(0);
  auto name = lookup->read_text(1);
  auto present = lookup->read_int64(2);
  if (!id || !name || !present || id->size() != 16) {
    return store_refusal(Kind::InvalidStoredAccount);
  }
  return StoredAccountRow{std::move(*id), std::move(*name), *present != 0};
}

} // namespace

std::expected<void, VantrelSelectionFailure>
write_selected_accounts(Connection& connection, std::span<const SelectedImportAccount> accounts,
                        bool multibyte, const std::vector<std::string>& overwritten_names) {
  std::map<std::string, std::string> replaced; // name key -> stored name
  for (const auto& row : accounts) {
    const ImportedAccount& account = row.account;
    if (!user_level_from_number(account.level) ||
        !validate_user_name(account.username, multibyte) || !stored_link_sync_counters(account)) {
      return store_refusal(Kind::InvalidAccountInput);
    }
    const std::string key = encoding::unicode_lowercase(account.username);
    auto found = find_account_by_key(connection, key);
    if (!found) {
      return std::unexpected(std::move(found.error()));
    }
    if (!*found) {
      if (auto done = insert_new_account(connection, row, key); !done) {
        return done;
      }
      continue;
    }
    const std::string stored_id = std::move((*found)->id);
    const bool is_present = (*found)->present;
    if (is_present) {
      replaced[key] = std::move((*found)->name);
    }
    if (auto done = overwrite_account(connection, row, stored_id, is_present); !done) {
      return done;
    }
  }
  std::vector<std::string> names;
  for (auto& [key, name] : replaced) {
    names.push_back(std::move(name));
  }
  if (names != overwritten_names) {
    return std::unexpected(VantrelSelectionFailure{Mismatch::Accounts, {}});
  }
  return {};
}

std::expected<void, VantrelSelectionFailure>
write_selected_bans(Connection& connection, std::span<const LinkBanRow> bans,
                    const std::vector<std::string>& replaced) {
  std::vector<std::string> found;
  for (const auto& ban : bans) {
    if (!ban_record_times_valid(ban)) {
      return store_refusal(Kind::InvalidAccountInput);
    }
    const auto user = normalize_ban_mask_part(ban.user_mask, BanMaskSide::UserName);
    const auto address = normalize_ban_mask_part(ban.address_mask, BanMaskSide::Address);
    if (user == "*" && address == "*") {
      return store_refusal(Kind::InvalidAccountInput);
    }
    auto deleted =
        execute_counted(connection,
                        "DELETE FROM ban_entries WHERE lower(COALESCE(username, '*')) = ?1 "
                        "AND lower(COALESCE(ip_address, '*')) = ?2",
                        user, address);
    if (!deleted) {
      return store_refusal(std::move(deleted.error()));
    }
    if (*deleted > 0) {
      found.push_back(user + "!" + address);
    }
    // Stored as a ban a linked server sends is stored: one form for every ban.
    if (auto inserted = insert_link_ban(connection, ban, user, address); !inserted) {
      return store_refusal(std::move(inserted.error()));
    }
  }
  std::ranges::sort(found);
  if (found != replaced) {
    return std::unexpected(VantrelSelectionFailure{Mismatch::Bans, {}});
  }
  return {};
}

std::expected<std::optional<VantrelImportAuditRow>, AccountStoreError>
read_last_vantrel_import_audit(Connection& connection) {
  auto statement = connection.prepare(
      "SELECT CAST(occurred_at AS TEXT), CAST(outcome AS TEXT), CAST(details_json AS TEXT) "
      "FROM audit_events WHERE action = ?1 ORDER BY id DESC LIMIT 1");
  if (!statement) {
    return std::unexpected(AccountStoreError(std::move(statement.error())));
  }
  if (auto bound = statement->bind_text(1, audit_action_name(AuditAction::AdminImportVantrel)); !bound) {
    return std::unexpected(AccountStoreError(std::move(bound.error())));
  }
  auto row = statement->step();
  if (!row) {
    return std::unexpected(AccountStoreError(std::move(row.error())));
  }
  if (!*row) {
    return std::optional<VantrelImportAuditRow>{};
  }
  VantrelImportAuditRow out;
  for (auto [column, text] : {std::pair{0, &out.occurred_at}, std::pair{1, &out.outcome},
                              std::pair{2, &out.details_json}}) {
    auto value = statement->read_optional_text(column);
    if (!value) {
      return std::unexpected(AccountStoreError(std::move(value.error())));
    }
    *text = value->value_or("");
  }
  return std::optional<VantrelImportAuditRow>(std::move(out));
}

} // namespace kestrum
