#include "persistence/accounts/account_row_operations.hpp"

#include <utility>

#include "persistence/access/ban_times.hpp"
#include "persistence/accounts/account_deregistration.hpp"
#include "persistence/accounts/account_version.hpp"
#include "persistence/accounts/online_rate.hpp"
#include "persistence/points/point_store.hpp"
#include "persistence/sqlite/account_rows.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

std::expected<void, AccountStoreError> run(Connection& connection, std::string_view sql,
                                           std::string_view user_id) {
  if (auto done = execute(connection, sql, as_blob(user_id)); !done) {
    return std::unexpected(AccountStoreError(std::move(done.error())));
  }
  return {};
}

} // namespace

std::expected<void, AccountStoreError> insert_account_rows(Connection& connection,
                                                           const NewAccountRows& rows) {
  const auto id = as_blob(rows.user_id);
  if (auto done = execute(connection,
                          "INSERT INTO users (id, username, username_key, username_key_version, "
                          "password_hash, password_kind, level, enabled, created_at, updated_at, "
                          "created_by) VALUES (?1, ?2, ?3, 1, ?4, 'normal', ?5, 1, COALESCE(?6, "
                          "unixepoch()), COALESCE(?7, unixepoch()), ?8)",
                          id, rows.username, rows.username_key, rows.password_hash, rows.level,
                          rows.created_at, rows.updated_at, rows.created_by);
      !done) {
    return store_failure(std::move(done.error()));
  }
  if (auto done = execute(connection,
                          "INSERT INTO user_state (user_id, generic_wallop_preference) VALUES "
                          "(?1, ?2)",
                          id, rows.wallop_preference);
      !done) {
    return store_failure(std::move(done.error()));
  }
  if (auto done = execute(
          connection,
          "INSERT INTO user_link_sync (user_id, password_ciphertext, credential_encoding, "
          "downloads, uploads, last_ipv4, last_seen, state_bits, created, created_by, "
          "last_set_by, changed_at, claimed_at, registered_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
          "CASE WHEN ?7 THEN MAX(?8, unixepoch()) ELSE ?8 END, ?9, COALESCE(?10, unixepoch()), "
          "?11, ?12, COALESCE(?13, " KESTRUM_NOW_MILLIS_SQL "), ?14, COALESCE(?15, "
          KESTRUM_NOW_MILLIS_SQL "))",
          id, as_blob(rows.sealed_password), rows.credential_encoding, rows.counters.downloads,
          rows.counters.uploads, rows.counters.last_ipv4,
          std::int64_t{rows.last_seen_at_least_now ? 1 : 0}, rows.counters.last_seen,
          rows.counters.state_bits, rows.link_created, rows.link_created_by, rows.last_set_by,
          rows.changed_at, rows.claimed_at, rows.registered_at);
      !done) {
    return store_failure(std::move(done.error()));
  }
  if (auto done = execute(
          connection, "INSERT INTO registration_presence (user_id, present) VALUES (?1, 1)", id);
      !done) {
    return store_failure(std::move(done.error()));
  }
  if (rows.point_balance) {
    if (auto done = execute(connection,
                            "INSERT INTO point_accounts (user_id, balance, updated_at) VALUES (?1, "
                            "?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
                            id, *rows.point_balance);
        !done) {
      return store_failure(std::move(done.error()));
    }
  } else if (!insert_point_account(connection, rows.user_id, rows.epoch_stamped_points)) {
    return store_failure(Kind::PointInitialization);
  }
  return {};
}

std::expected<void, AccountStoreError> update_link_sync_credential(Connection& connection,
                                                                   std::string_view user_id,
                                                                   std::string_view ciphertext,
                                                                   bool rozuzudo_encoded,
                                                                   std::string_view setter,
                                                                   bool claim) {
  return update_one_row(connection,
                        claim ? "UPDATE user_link_sync SET password_ciphertext = ?1, "
                                "credential_encoding = ?2, last_set_by = ?3, last_seen = "
                                "MAX(unixepoch(), last_seen + 1), " KESTRUM_CLAIMED_ACCOUNT_VERSION_SQL
                                " WHERE user_id = ?4"
                              : "UPDATE user_link_sync SET password_ciphertext = ?1, "
                                "credential_encoding = ?2, last_set_by = ?3, last_seen = "
                                "MAX(unixepoch(), last_seen + 1), " KESTRUM_NEXT_ACCOUNT_VERSION_SQL
                                " WHERE user_id = ?4",
                        Kind::InvalidSchema, as_blob(ciphertext),
                        std::string_view(rozuzudo_encoded ? "rozuzudo_encoded" : "raw"), setter,
                        as_blob(user_id));
}

std::expected<void, AccountStoreError> restore_registration_presence(Connection& connection,
                                                                     std::string_view user_id) {
  if (auto done = run(connection, "UPDATE registration_presence SET present = 1 WHERE user_id = ?1",
                      user_id);
      !done) {
    return done;
  }
  return run(connection, "UPDATE users SET deleted_at = 0, deleted_by = '' WHERE id = ?1", user_id);
}

std::expected<void, AccountStoreError> reset_account_for_reuse(Connection& connection,
                                                               std::string_view user_id,
                                                               std::string_view creator,
                                                               bool epoch_stamped_points) {
  if (auto done = update_one_row(connection,
                                 "UPDATE users SET password_kind = 'normal', enabled = 1, "
                                 "created_at = unixepoch(), created_by = ?2 WHERE id = ?1",
                                 Kind::InvalidStoredAccount, as_blob(user_id), creator);
      !done) {
    return done;
  }
  if (auto done = update_one_row(
          connection,
          "UPDATE user_state SET generic_wallop_preference = 'visible' WHERE user_id = ?1",
          Kind::InvalidStoredAccount, as_blob(user_id));
      !done) {
    return done;
  }
  if (auto done =
          update_one_row(connection,
                         "UPDATE user_link_sync SET downloads = 0, uploads = 0, last_ipv6 = "
                         "NULL, last_ipv4 = 0, state_bits = 0, created = unixepoch(), "
                         "created_by = ?2, last_set_by = ?2, registered_at = "
                         KESTRUM_NOW_MILLIS_SQL ", " KESTRUM_NEXT_ACCOUNT_VERSION_SQL
                         " WHERE user_id = ?1",
                         Kind::InvalidStoredAccount, as_blob(user_id), creator);
      !done) {
    return done;
  }
  if (auto done = run(connection, "DELETE FROM friend_accounts WHERE account_id = ?1", user_id);
      !done) {
    return done;
  }
  if (auto done = delete_user_recovery_rows(connection, user_id); !done) {
    return done;
  }
  if (auto done = delete_user_online_rate(connection, user_id); !done) {
    return std::unexpected(AccountStoreError(std::move(done.error())));
  }
  if (auto done = run(connection, "DELETE FROM point_accounts WHERE user_id = ?1", user_id);
      !done) {
    return done;
  }
  if (auto created = insert_point_account(connection, user_id, epoch_stamped_points); !created) {
    return std::unexpected(AccountStoreError::of(Kind::PointInitialization));
  }
  return {};
}

std::expected<void, AccountStoreError> validate_password_kind(std::string_view kind,
                                                              bool refuse_generated) {
  if (kind == "normal" || (kind == "generated" && !refuse_generated)) {
    return {};
  }
  return std::unexpected(AccountStoreError::of(Kind::InvalidStoredAccount));
}

std::optional<std::string> format_unix_seconds_utc(std::uint64_t seconds) {
  if (seconds == 0 || seconds > kLastFormattableUnixSecond) {
    return std::nullopt;
  }
  // The ban-time text has the same form and covers the same seconds.
  static_assert(kLastFormattableUnixSecond == static_cast<std::uint64_t>(kMaxUtcTimestamp));
  auto text = format_utc_timestamp(static_cast<std::int64_t>(seconds));
  if (!text) {
    return std::nullopt;
  }
  return std::move(*text);
}

std::optional<std::string> last_addresses_text(const std::optional<std::string>& ipv4,
                                               const std::optional<std::string>& ipv6) {
  if (ipv4 && ipv6) {
    return *ipv4 + " / " + *ipv6;
  }
  return ipv4 ? ipv4 : ipv6;
}

} // namespace kestrum
