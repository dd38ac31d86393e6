#include "persistence/accounts/account_mutations.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "encoding/unicode_case.hpp"
#include "persistence/accounts/account_deregistration.hpp"
#include "persistence/accounts/account_row_operations.hpp"
#include "persistence/accounts/account_version.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/names/printable_text.hpp"
#include "persistence/sqlite/connection_lease.hpp"
#include "persistence/sqlite/stored_integer.hpp"
#include "protocol/users/user_mode.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

// The bits set_user_modes carries over: muzzle, cloak, 0x80000 and bits 30 to 62.
constexpr std::uint64_t kKeptByModeChange = 0x7fffffffc0080009;

constexpr std::string_view kPresenceCheck =
    "SELECT 1 FROM users JOIN registration_presence ON registration_presence.user_id = users.id "
    "WHERE users.id = ?1 AND registration_presence.present = 1";

// `sql` with the account id bound as ?1, stepped to its first row; AccountNotFound when
// there is none.
std::expected<Statement, AccountStoreError>
first_row_of_account(Connection& connection, std::string_view sql, std::string_view id) {
  auto statement = connection.prepare(sql);
  if (!statement) {
    return store_failure(std::move(statement.error()));
  }
  if (auto bound = statement->bind_all(as_blob(id)); !bound) {
    return store_failure(std::move(bound.error()));
  }
  auto found = statement->step();
  if (!found) {
    return store_failure(std::move(found.error()));
  }
  if (!*found) {
    return store_failure(Kind::AccountNotFound);
  }
  return std::move(*statement);
}

// The account must be registered; AccountNotFound otherwise.
std::expected<void, AccountStoreError> require_registered(Connection& connection,
                                                          std::string_view id) {
  if (auto found = first_row_of_account(connection, kPresenceCheck, id); !found) {
    return std::unexpected(std::move(found.error()));
  }
  return {};
}

std::expected<AuthRevisionGuard, AccountStoreError> take_clock(const Database& db) {
  return begin_auth_revision(db.auth_revision_clock());
}

// Runs `body` in one write transaction (which also holds the revision clock when
// `takes_clock`) once the account `id` is found registered; AccountNotFound otherwise.
template <class Body>
auto in_registered_account_write(const Database& db, std::string_view id, bool takes_clock,
                                 Body&& body) -> std::invoke_result_t<Body&, Connection&> {
  const auto checked = [&](Connection& connection) -> std::invoke_result_t<Body&, Connection&> {
    if (auto registered = require_registered(connection, id); !registered) {
      return std::unexpected(std::move(registered.error()));
    }
    return body(connection);
  };
  return takes_clock ? in_auth_write_transaction(db, checked) : in_write_transaction(db, checked);
}

// The four octets starting at `first`, the first one in the lowest byte.
std::int64_t stored_ipv4(const IpAddress& address, std::size_t first) {
  std::int64_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::int64_t>(address.octets[first + i]) << (8 * i);
  }
  return value;
}

// Sets the state bit `bit` of the registered account `id` to `on`, holding the revision
// clock; with `expected`, only while the bit still reads so. Answers whether the row
// changed (false: no such registered account, or the bit read otherwise).
std::expected<bool, AccountStoreError> write_state_bit(const Database& db, const AccountId& id,
                                                       std::uint64_t bit, bool on,
                                                       std::optional<bool> expected) {
  const std::string id_bytes = account_id_bytes(id);
  auto clock = take_clock(db);
  if (!clock) {
    return std::unexpected(std::move(clock.error()));
  }
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  const auto mask = static_cast<std::int64_t>(bit);
  // Without `expected` the check masks nothing and always holds.
  const std::int64_t checked = expected ? mask : 0;
  auto changed = execute_counted(
      *connection,
      "UPDATE user_link_sync SET state_bits = (state_bits & ?1) | ?2, "
      KESTRUM_NEXT_ACCOUNT_VERSION_SQL " WHERE user_id = ?3 AND (state_bits & ?4) = ?5 AND EXISTS (SELECT 1 FROM registration_presence WHERE "
      "registration_presence.user_id = user_link_sync.user_id AND registration_presence.present "
      "= 1)",
      ~mask, on ? mask : std::int64_t{0}, as_blob(id_bytes), checked,
      expected.value_or(false) ? mask : std::int64_t{0});
  if (!changed) {
    return std::unexpected(std::move(changed.error()));
  }
  return *changed == 1;
}

} // namespace

std::expected<std::optional<std::string>, AccountStoreError>
load_registered_username(const Database& db, const AccountId& id) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  const std::string id_bytes = account_id_bytes(id);
  auto name = query_optional_text(
      *connection,
      "SELECT users.username FROM users JOIN registration_presence ON "
      "registration_presence.user_id = users.id WHERE users.id = ?1 AND "
      "registration_presence.present = 1",
      as_blob(id_bytes));
  if (!name) {
    return store_failure(std::move(name.error()));
  }
  return std::move(*name);
}

std::expected<bool, AccountStoreError> set_friend_account(const Database& db, const AccountId& id,
                                                          bool add) {
  const std::string id_bytes = account_id_bytes(id);
  return in_registered_account_write(
      db, id_bytes, /*takes_clock=*/false,
      [&](Connection& connection) -> std::expected<bool, AccountStoreError> {
        auto changed =
            execute_counted(connection,
                            add ? "INSERT OR IGNORE INTO friend_accounts (account_id) VALUES (?1)"
                                : "DELETE FROM friend_accounts WHERE account_id = ?1",
                            as_blob(id_bytes));
        if (!changed) {
          return std::unexpected(std::move(changed.error()));
        }
        return *changed == 1;
      });
}

std::expected<void, AccountStoreError> set_cloak_flag(const Database& db, const AccountId& id,
                                                      bool cloaked) {
  auto changed = write_state_bit(db, id, kCloakedStateBit, cloaked, std::nullopt);
  if (!changed) {
    return std::unexpected(std::move(changed.error()));
  }
  if (!*changed) {
    return store_failure(Kind::AccountNotFound);
  }
  return {};
}

std::expected<bool, AccountStoreError> swap_muzzle_flag(const Database& db, const AccountId& id,
                                                        bool expected, bool now_muzzled) {
  return write_state_bit(db, id, kMuzzledStateBit, now_muzzled, expected);
}

std::expected<void, AccountStoreError> record_last_address(const Database& db, const AccountId& id,
                                                           const IpAddress& address,
                                                           std::uint64_t last_seen) {
  if (last_seen > kLargestStoredInteger) {
    return store_failure(Kind::InvalidSchema);
  }
  std::optional<std::int64_t> ipv4;
  std::optional<std::string> ipv6;
  if (address.is_v4()) {
    ipv4 = stored_ipv4(address, 0);
  } else if (is_ipv4_mapped(address)) {
    ipv4 = stored_ipv4(address, 12);
  } else {
    ipv6 = ip_address_text(address);
  }
  const std::string id_bytes = account_id_bytes(id);
  return in_registered_account_write(
      db, id_bytes, /*takes_clock=*/false,
      [&](Connection& connection) -> std::expected<void, AccountStoreError> {
        return update_one_row(connection,
                              "UPDATE user_link_sync SET last_ipv4 = COALESCE(?1, last_ipv4), "
                              "last_ipv6 = COALESCE(?2, last_ipv6), last_seen = MAX(?3, "
                              "last_seen) WHERE user_id = ?4",
                              Kind::InvalidSchema, ipv4, ipv6, static_cast<std::int64_t>(last_seen),
                              as_blob(id_bytes));
      });
}

std::expected<void, AccountStoreError> change_user_level(const Database& db, const AccountId& id,
                                                         UserLevel expected, UserLevel new_level,
                                                         std::string_view actor) {
  if (!validate_printable_text(actor)) {
    return store_failure(Kind::InvalidAccountInput);
  }
  const std::string id_bytes = account_id_bytes(id);
  return in_registered_account_write(
      db, id_bytes, /*takes_clock=*/true,
      [&](Connection& connection) -> std::expected<void, AccountStoreError> {
        // Changed only while the level is still the one the caller read.
        if (auto changed = update_one_row(
                connection,
                "UPDATE users SET level = ?1, updated_at = unixepoch() WHERE id = ?2 AND level = "
                "?3",
                Kind::AccountNotFound, static_cast<std::int64_t>(user_level_number(new_level)),
                as_blob(id_bytes), static_cast<std::int64_t>(user_level_number(expected)));
            !changed) {
          return changed;
        }
        auto recorded = execute(connection,
                                "UPDATE user_link_sync SET last_set_by = ?1, "
                                KESTRUM_NEXT_ACCOUNT_VERSION_SQL " WHERE user_id = ?2",
                                actor, as_blob(id_bytes));
        if (!recorded) {
          return std::unexpected(std::move(recorded.error()));
        }
        return {};
      });
}

std::expected<void, AccountStoreError> set_user_modes(const Database& db, const AccountId& id,
                                                      std::uint64_t mode_bits, bool wallop_hidden) {
  if ((mode_bits & ~protocol::ALL_USER_MODE_BITS) != 0) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  const std::string id_bytes = account_id_bytes(id);
  return in_auth_write_transaction(
      db, [&](Connection& connection) -> std::expected<void, AccountStoreError> {
        auto statement = first_row_of_account(
            connection,
            "SELECT state_bits FROM user_link_sync JOIN registration_presence ON "
            "registration_presence.user_id = user_link_sync.user_id WHERE user_link_sync.user_id = "
            "?1 "
            "AND registration_presence.present = 1",
            id_bytes);
        if (!statement) {
          return std::unexpected(std::move(statement.error()));
        }
        auto stored = statement->read_int64(0);
        if (!stored) {
          return store_failure(std::move(stored.error()));
        }
        if (*stored < 0) {
          return store_failure(Kind::InvalidStoredAccount);
        }
        const std::uint64_t word =
            mode_bits | (static_cast<std::uint64_t>(*stored) & kKeptByModeChange);
        statement->reset();
        if (auto written =
                execute(connection, "UPDATE user_link_sync SET state_bits = ?1 WHERE user_id = ?2",
                        static_cast<std::int64_t>(word), as_blob(id_bytes));
            !written) {
          return std::unexpected(std::move(written.error()));
        }
        if (auto written = execute(
                connection,
                "INSERT INTO user_state (user_id, generic_wallop_preference) VALUES (?1, ?2) ON "
                "CONFLICT(user_id) DO UPDATE SET generic_wallop_preference = "
                "excluded.generic_wallop_preference",
                as_blob(id_bytes), std::string_view(wallop_hidden ? "hidden" : "visible"));
            !written) {
          return std::unexpected(std::move(written.error()));
        }
        return {};
      });
}

std::expected<void, AccountStoreError> set_transfer_counts(const Database& db, const AccountId& id,
                                                           std::uint64_t downloads,
                                                           std::uint64_t uploads) {
  if (downloads > kLargestStoredInteger || uploads > kLargestStoredInteger) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  const std::string id_bytes = account_id_bytes(id);
  return update_one_row(*connection,
                        "UPDATE user_link_sync SET downloads = ?1, uploads = ?2 WHERE user_id = ?3",
                        Kind::InvalidStoredAccount, static_cast<std::int64_t>(downloads),
                        static_cast<std::int64_t>(uploads), as_blob(id_bytes));
}

std::expected<void, AccountStoreError>
record_transfer_counts(const Database& db, std::span<const TransferCountItem> items) {
  // A leased connection with the statement kept prepared: every departure of a linked
  // user runs this, and opening a connection (the schema parsed again) would cost far
  // more than the one update.
  auto lease = db.lease_connection();
  if (!lease) {
    return std::unexpected(std::move(lease.error()));
  }
  // Ends before the lease, so an uncommitted transaction rolls back first.
  auto transaction = Transaction::immediate(lease->connection());
  if (!transaction) {
    return store_failure(std::move(transaction.error()));
  }
  for (const TransferCountItem& item : items) {
    // A figure beyond what a row can hold is stored as the largest it can, not refused:
    // the figures come from a linked server, and refusing one would lose every other
    // departed user's totals of the same list, which is written as one transaction.
    const auto downloads =
        static_cast<std::int64_t>(std::min(item.downloads, kLargestStoredInteger));
    const auto uploads = static_cast<std::int64_t>(std::min(item.uploads, kLargestStoredInteger));
    if (auto changed =
            execute(*lease,
                    "UPDATE user_link_sync SET downloads = MAX(downloads, ?1), uploads = "
                    "MAX(uploads, ?2) WHERE user_id = (SELECT users.id FROM users JOIN "
                    "registration_presence ON registration_presence.user_id = users.id WHERE "
                    "users.username_key = ?3 AND registration_presence.present = 1)",
                    downloads, uploads, encoding::unicode_lowercase(item.nick));
        !changed) {
      return store_failure(std::move(changed.error()));
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return store_failure(std::move(committed.error()));
  }
  return {};
}

std::expected<void, AccountStoreError> set_recovery_address(const Database& db, const AccountId& id,
                                                            std::string_view address,
                                                            std::string_view updated_by) {
  const std::string id_bytes = account_id_bytes(id);
  return in_registered_account_write(
      db, id_bytes, /*takes_clock=*/false,
      [&](Connection& connection) -> std::expected<void, AccountStoreError> {
        if (auto stored = execute(
                connection,
                "INSERT INTO account_recovery_emails (user_id, address, updated_at, updated_by) "
                "VALUES "
                "(?1, ?2, unixepoch(), ?3) ON CONFLICT(user_id) DO UPDATE SET address = "
                "excluded.address, updated_at = excluded.updated_at, updated_by = "
                "excluded.updated_by",
                as_blob(id_bytes), address, updated_by);
            !stored) {
          return std::unexpected(std::move(stored.error()));
        }
        // A reissue was sent to the old address; it must not outlive it.
        if (auto dropped =
                execute(connection, "DELETE FROM password_reissue_pending WHERE user_id = ?1",
                        as_blob(id_bytes));
            !dropped) {
          return std::unexpected(std::move(dropped.error()));
        }
        return {};
      });
}

std::expected<void, AccountStoreError> clear_recovery_address(const Database& db,
                                                              const AccountId& id) {
  const std::string id_bytes = account_id_bytes(id);
  return in_write_transaction(
      db, [&](Connection& connection) { return delete_user_recovery_rows(connection, id_bytes); });
}

std::expected<ReissueOutcome, AccountStoreError>
store_password_reissue(const Database& db, const AccountId& id, std::string_view expected_address,
                       std::string_view temporary_hash, std::int64_t issued_at,
                       std::int64_t expires_at, std::string_view issued_by) {
  const std::string id_bytes = account_id_bytes(id);
  return in_write_transaction(
      db, [&](Connection& connection) -> std::expected<ReissueOutcome, AccountStoreError> {
        auto address = load_recovery_address(connection, id_bytes);
        if (!address) {
          return std::unexpected(std::move(address.error()));
        }
        if (!*address || **address != expected_address) {
          return ReissueOutcome::AddressMismatch; // the scope rolls back: nothing was written
        }
        if (auto stored =
                execute(connection,
                        "INSERT INTO password_reissue_pending (user_id, temporary_hash, issued_at, "
                        "expires_at, "
                        "issued_by) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(user_id) DO UPDATE SET "
                        "temporary_hash "
                        "= excluded.temporary_hash, issued_at = excluded.issued_at, expires_at = "
                        "excluded.expires_at, issued_by = excluded.issued_by",
                        as_blob(id_bytes), temporary_hash, issued_at, expires_at, issued_by);
            !stored) {
          return std::unexpected(std::move(stored.error()));
        }
        return ReissueOutcome::Stored;
      });
}

std::expected<bool, AccountStoreError>
update_recovery_address(const Database& db, const AccountId& id,
                        const std::optional<std::string>& address, std::string_view updated_by) {
  auto stored = load_recovery_address(db, id);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (address) {
    if (*stored && **stored == *address) {
      return false;
    }
    if (auto written = set_recovery_address(db, id, *address, updated_by); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return true;
  }
  if (!*stored) {
    return false;
  }
  if (auto cleared = clear_recovery_address(db, id); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  return true;
}

} // namespace kestrum
