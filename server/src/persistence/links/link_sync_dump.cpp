#include "persistence/links/link_sync_dump.hpp"

#include <set>
#include <string_view>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "persistence/access/ban_lists.hpp"
#include "persistence/access/ban_masks.hpp"
#include "persistence/access/ban_times.hpp"
#include "persistence/accounts/account_row_operations.hpp"
#include "persistence/accounts/account_version.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

// Who the rows of a short-form dump are created and set by.
constexpr std::string_view kLinkSyncActor = "server-link-sync";


std::expected<void, AccountStoreError> check_deadline(const LinkSyncDeadline& deadline) {
  if (deadline.passed()) {
    return store_failure(Kind::SyncDeadlineExceeded);
  }
  return {};
}

template <class... Params>
std::expected<void, AccountStoreError> run_statement(Connection& connection, std::string_view sql,
                                                     const Params&... params) {
  if (auto done = execute(connection, sql, params...); !done) {
    return store_failure(std::move(done.error()));
  }
  return {};
}

std::expected<void, AccountStoreError> store_link_ban(Connection& connection, const LinkBanRow& ban,
                                                      std::string_view user_mask,
                                                      std::string_view address_mask) {
  if (address_mask.find(':') != std::string_view::npos) {
    // A kept ban on an IPv6 address with the same masks gives way to the peer's.
    if (auto replaced = run_statement(connection,
                                      "DELETE FROM ban_entries WHERE lower(COALESCE(username, "
                                      "'*')) = ?1 AND lower(COALESCE(ip_address, '*')) = ?2",
                                      user_mask, address_mask);
        !replaced) {
      return replaced;
    }
  }
  return insert_link_ban(connection, ban, user_mask, address_mask);
}

std::expected<void, AccountStoreError> apply_link_bans(Connection& connection, bool replace_all,
                                                       const std::vector<LinkBanRow>& bans,
                                                       const LinkSyncDeadline& deadline) {
  if (auto cleared =
          run_statement(connection, replace_all ? "DELETE FROM ban_entries"
                                                : "DELETE FROM ban_entries WHERE "
                                                  "COALESCE(ip_address, '') NOT LIKE '%:%'");
      !cleared) {
    return cleared;
  }
  std::set<std::pair<std::string, std::string>> seen;
  std::size_t invalid = 0;
  for (const LinkBanRow& ban : bans) {
    if (auto in_time = check_deadline(deadline); !in_time) {
      return in_time;
    }
    if (!ban_record_times_valid(ban)) {
      ++invalid;
      continue;
    }
    std::string user_mask = normalize_ban_mask_part(ban.user_mask, BanMaskSide::UserName);
    std::string address_mask = normalize_ban_mask_part(ban.address_mask, BanMaskSide::Address);
    if (user_mask == "*" && address_mask == "*") {
      continue;
    }
    const auto [pair, first] = seen.emplace(std::move(user_mask), std::move(address_mask));
    if (!first) {
      continue;
    }
    if (auto stored = store_link_ban(connection, ban, pair->first, pair->second); !stored) {
      return stored;
    }
  }
  if (invalid != 0) {
    DiagnosticLine("KESTRUM_SERVER_LINK_SYNC_DISCARDED")
        .field("code", 8024)
        .field("action", "invalid-row")
        .field("count", invalid)
        .emit();
  }
  return {};
}

// The accounts absent before the dump. With a complete section, every present account
// but those of the protected keys becomes absent.
std::expected<std::set<std::string>, AccountStoreError>
apply_link_presence(Connection& connection, const PreparedLinkUsers& users, bool complete) {
  std::vector<std::string> kept;
  for (const std::string& key : users.protected_keys) {
    auto id = find_present_account_id_by_key(connection, key);
    if (!id) {
      return std::unexpected(std::move(id.error()));
    }
    if (*id) {
      kept.push_back(std::move(**id));
    }
  }
  auto absent_statement = connection.prepare(kAbsentAccountIds);
  if (!absent_statement) {
    return store_failure(std::move(absent_statement.error()));
  }
  auto absent = collect_absent_account_ids(*absent_statement);
  if (!absent) {
    return std::unexpected(std::move(absent.error()));
  }
  if (!complete) {
    return absent;
  }
  if (auto cleared = run_statement(
          connection, "UPDATE registration_presence SET present = 0 WHERE present = 1");
      !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  for (const std::string& id : kept) {
    if (auto restored = restore_registration_presence(connection, id); !restored) {
      return std::unexpected(std::move(restored.error()));
    }
  }
  return absent;
}

std::optional<std::int64_t> full_row_number(const PreparedLinkUser& user, std::int64_t value) {
  return user.full_row ? std::optional<std::int64_t>(value) : std::nullopt;
}

std::optional<std::string_view> full_row_text(const PreparedLinkUser& user,
                                              std::string_view value) {
  return user.full_row ? std::optional<std::string_view>(value) : std::nullopt;
}

std::expected<void, AccountStoreError> overwrite_link_account(Connection& connection,
                                                              const std::string& id,
                                                              const PreparedLinkUser& user,
                                                              bool was_absent) {
  if (was_absent) {
    if (auto reset = reset_account_for_reuse(connection, id, kLinkSyncActor, true); !reset) {
      return reset;
    }
  }
  if (auto updated = run_statement(
          connection,
          "UPDATE users SET username = ?1, password_hash = ?2, password_kind = 'normal', level = "
          "?3, updated_at = ?4, created_by = COALESCE(?5, created_by) WHERE id = ?6",
          user.username, user.password_hash, user.level, user.counters.last_seen,
          full_row_text(user, user.created_by), as_blob(id));
      !updated) {
    return updated;
  }
  return run_statement(
      connection,
      "UPDATE user_link_sync SET password_ciphertext = ?1, credential_encoding = ?2, downloads = "
      "?3, uploads = ?4, last_ipv4 = ?5, last_seen = ?6, state_bits = ?7, created = COALESCE(?8, "
      "created), created_by = COALESCE(?9, created_by), last_set_by = COALESCE(?10, last_set_by), "
      KESTRUM_NEXT_ACCOUNT_VERSION_SQL " WHERE user_id = ?11",
      as_blob(user.sealed_password), std::string_view("rozuzudo_encoded"), user.counters.downloads,
      user.counters.uploads, user.counters.last_ipv4, user.counters.last_seen,
      user.counters.state_bits, full_row_number(user, user.created),
      full_row_text(user, user.created_by), full_row_text(user, user.last_set_by), as_blob(id));
}

std::expected<std::string, AccountStoreError> create_link_account(Connection& connection,
                                                                  const PreparedLinkUser& user) {
  std::optional<std::string> id = random_uuid_v4();
  if (!id) {
    return store_failure(Kind::Encryption);
  }
  const std::string_view created_by =
      user.full_row ? std::string_view(user.created_by) : kLinkSyncActor;
  const std::string_view last_set_by =
      user.full_row ? std::string_view(user.last_set_by) : kLinkSyncActor;
  const std::optional<std::int64_t> created = full_row_number(user, user.created);
  if (auto inserted =
          insert_account_rows(connection, NewAccountRows{.user_id = *id,
                                                         .username = user.username,
                                                         .username_key = user.key,
                                                         .password_hash = user.password_hash,
                                                         .level = user.level,
                                                         .created_at = created,
                                                         .updated_at = user.counters.last_seen,
                                                         .created_by = created_by,
                                                         .sealed_password = user.sealed_password,
                                                         .counters = user.counters,
                                                         .link_created = created,
                                                         .link_created_by = created_by,
                                                         .last_set_by = last_set_by,
                                                         .epoch_stamped_points = true});
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  return std::move(*id);
}

std::expected<void, AccountStoreError>
apply_link_accounts(Connection& connection, const PreparedLinkUsers& users,
                    const std::set<std::string>& absent_before, const LinkSyncDeadline& deadline) {
  for (const PreparedLinkUser& user : users.rows) {
    if (auto in_time = check_deadline(deadline); !in_time) {
      return in_time;
    }
    auto found = find_account_id_by_key(connection, user.key);
    if (!found) {
      return std::unexpected(std::move(found.error()));
    }
    std::string id;
    if (*found) {
      id = std::move(**found);
      if (id.size() != 16) {
        return store_failure(Kind::InvalidStoredAccount);
      }
      if (auto written = overwrite_link_account(connection, id, user, absent_before.contains(id));
          !written) {
        return written;
      }
    } else {
      auto created = create_link_account(connection, user);
      if (!created) {
        return std::unexpected(std::move(created.error()));
      }
      id = std::move(*created);
    }
    if (auto present = restore_registration_presence(connection, id); !present) {
      return present;
    }
    if (user.point_balance) {
      if (auto balance = run_statement(
              connection,
              "INSERT INTO point_accounts (user_id, balance, updated_at) VALUES (?1, ?2, "
              "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) ON CONFLICT(user_id) DO UPDATE SET balance "
              "= excluded.balance, updated_at = excluded.updated_at",
              as_blob(id), *user.point_balance);
          !balance) {
        return balance;
      }
    }
  }
  return {};
}

std::expected<void, AccountStoreError>
apply_link_transfer_counts(Connection& connection, const std::vector<LinkTransferCount>& counts) {
  for (const LinkTransferCount& count : counts) {
    if (count.downloads < 0 || count.uploads < 0) {
      return store_failure(Kind::InvalidStoredAccount);
    }
    if (auto changed = update_one_row(
            connection, "UPDATE user_link_sync SET downloads = ?1, uploads = ?2 WHERE user_id = ?3",
            Kind::InvalidStoredAccount, count.downloads, count.uploads, as_blob(count.account_id));
        !changed) {
      return changed;
    }
  }
  return {};
}

} // namespace

std::expected<PreparedLinkSyncDump, AccountStoreError>
prepare_link_sync_dump(const Database& db, LinkSyncDump dump, const LinkSyncDeadline& deadline,
                       const LinkSyncWorkers& workers) {
  // The received passwords are wiped on every path, also when the preparation never
  // reaches them.
  struct WipeUnpreparedPasswords {
    std::optional<std::vector<LinkRegisteredUserRow>>& users;
    ~WipeUnpreparedPasswords() {
      if (users) {
        for (LinkRegisteredUserRow& row : *users) {
          wipe_secret(row.password);
        }
      }
    }
  } wipe{dump.users};
  if (auto in_time = check_deadline(deadline); !in_time) {
    return std::unexpected(std::move(in_time.error()));
  }
  PreparedLinkSyncDump prepared;
  prepared.replace_all_bans = dump.replace_all_bans;
  prepared.bans = std::move(dump.bans);
  prepared.users_complete = dump.users_complete;
  prepared.transfer_counts = std::move(dump.transfer_counts);
  if (dump.users) {
    auto cipher = get_or_create_application_secret(db);
    if (!cipher) {
      return std::unexpected(std::move(cipher.error()));
    }
    auto users = prepare_link_sync_users(*cipher, std::move(*dump.users), allow_two_byte_username(),
                                         deadline, workers);
    if (!users) {
      return std::unexpected(std::move(users.error()));
    }
    prepared.users = std::move(*users);
  }
  return prepared;
}

std::expected<void, AccountStoreError>
apply_prepared_link_sync_dump(const Database& db, PreparedLinkSyncDump dump,
                              const LinkSyncDeadline& deadline) {
  if (auto in_time = check_deadline(deadline); !in_time) {
    return in_time;
  }
  // Declared first, so it is released last: after the transaction and the connection.
  std::optional<AuthRevisionGuard> clock;
  if (dump.users) {
    auto taken = begin_auth_revision(db.auth_revision_clock());
    if (!taken) {
      return std::unexpected(std::move(taken.error()));
    }
    clock.emplace(std::move(*taken));
  }
  return in_write_transaction(
      db, [&](Connection& connection) -> std::expected<void, AccountStoreError> {
        if (dump.bans) {
          if (auto applied =
                  apply_link_bans(connection, dump.replace_all_bans, *dump.bans, deadline);
              !applied) {
            return applied;
          }
        }
        if (dump.users) {
          auto absent_before = apply_link_presence(connection, *dump.users, dump.users_complete);
          if (!absent_before) {
            return std::unexpected(std::move(absent_before.error()));
          }
          if (auto applied = apply_link_accounts(connection, *dump.users, *absent_before, deadline);
              !applied) {
            return applied;
          }
        }
        if (auto applied = apply_link_transfer_counts(connection, dump.transfer_counts); !applied) {
          return applied;
        }
        if (auto in_time = check_deadline(deadline); !in_time) {
          return in_time;
        }
        return {};
      });
}

} // namespace kestrum
