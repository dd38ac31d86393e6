#include "persistence/access/ban_lists.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "persistence/access/ban_masks.hpp"
#include "persistence/access/ban_times.hpp"
#include "persistence/activity/audit_events.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

constexpr std::string_view kDeleteBanById = "DELETE FROM ban_entries WHERE id = ?1";
// Whether any ban has expired at ?1: the expiry of kBanRecordsExpired, without its join
// and its sort.
constexpr std::string_view kAnyBanExpired =
    "SELECT EXISTS(SELECT 1 FROM ban_link_sync WHERE expires_at > 0 AND expires_at < ?1)";
constexpr std::string_view kLinkBansInForce =
    "SELECT ban_entries.username, ban_entries.ip_address, ban_link_sync.admin, "
    "ban_link_sync.banned_at, ban_link_sync.expires_at, ban_link_sync.last_attempt, "
    "ban_link_sync.using_value, ban_link_sync.tries, ban_entries.reason FROM ban_entries JOIN "
    "ban_link_sync ON ban_link_sync.ban_id = ban_entries.id WHERE "
    "COALESCE(ban_link_sync.expires_at, 0) = 0 OR ban_link_sync.expires_at >= ?2 ORDER BY "
    "ban_entries.rowid LIMIT ?1";
constexpr std::string_view kCountUnexpiredBans =
    "SELECT COUNT(*) FROM ban_entries WHERE NOT EXISTS (SELECT 1 FROM ban_link_sync WHERE "
    "ban_link_sync.ban_id = ban_entries.id AND ban_link_sync.expires_at > 0 AND "
    "ban_link_sync.expires_at < ?1)";
constexpr std::string_view kUnexpiredBanPage =
    "SELECT hex(id), id, username, ip_address, banned_at_utc, expires_at_utc, reason FROM "
    "ban_entries WHERE hex(id) > ?1 AND NOT EXISTS (SELECT 1 FROM ban_link_sync WHERE "
    "ban_link_sync.ban_id = ban_entries.id AND ban_link_sync.expires_at > 0 AND "
    "ban_link_sync.expires_at < ?3) ORDER BY hex(id) LIMIT ?2";

std::expected<LinkBanRow, AccountStoreError> to_link_ban(BanSyncRow&& row) {
  if (!row.admin || !row.banned_at) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidSchema));
  }
  return LinkBanRow{
      .admin = std::move(*row.admin),
      .using_value = std::move(row.using_value),
      .reason = std::move(row.reason),
      .user_mask = std::move(row.username),
      .address_mask = std::move(row.ip_address),
      .banned_at = *row.banned_at,
      .expires_at = row.expires_at.value_or(0),
      .last_attempt = row.last_attempt,
      .tries = row.tries,
  };
}

// Inserts one imported ban unless its pair is stored already; true when inserted.
std::expected<bool, AccountStoreError> insert_imported_ban(Connection& connection,
                                                           const LinkBanRow& ban) {
  if (!ban_record_times_valid(ban)) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidAccountInput));
  }
  const std::string user_mask = normalize_ban_mask_part(ban.user_mask, BanMaskSide::UserName);
  const std::string address_mask = normalize_ban_mask_part(ban.address_mask, BanMaskSide::Address);
  if (user_mask == "*" && address_mask == "*") {
    return std::unexpected(AccountStoreError::of(Kind::InvalidAccountInput));
  }
  auto exists = query_int64(connection, kBanPairExists, user_mask, address_mask);
  if (!exists) {
    return std::unexpected(std::move(exists.error()));
  }
  if (*exists != 0) {
    return false;
  }
  if (auto inserted = insert_link_ban(connection, ban, user_mask, address_mask); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  return true;
}

} // namespace

std::expected<std::vector<BanRecord>, AccountStoreError> list_active_bans(const Database& db,
                                                                          std::int64_t now) {
  if (now < 0) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidAccountInput));
  }
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  static const std::string sql = std::string(kBanRecordSelect) + std::string(kBanRecordsInForce);
  return query_rows(*connection, sql, read_ban_record, now);
}

std::expected<std::vector<BanRecord>, AccountStoreError> remove_expired_bans(const Database& db,
                                                                             std::int64_t now) {
  auto lease = db.lease_connection();
  if (!lease) {
    return std::unexpected(std::move(lease.error()));
  }
  return remove_expired_bans(*lease, now);
}

std::expected<bool, AccountStoreError> any_ban_expired(ConnectionLease& lease, std::int64_t now) {
  if (now < 0) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidAccountInput));
  }
  auto any_expired = query_int64(lease, kAnyBanExpired, now);
  if (!any_expired) {
    return std::unexpected(AccountStoreError(std::move(any_expired.error())));
  }
  return *any_expired != 0;
}

std::expected<std::vector<BanRecord>, AccountStoreError> remove_expired_bans(ConnectionLease& lease,
                                                                             std::int64_t now) {
  // Every login runs this, and almost always nothing has expired: look first without
  // the write lock, so that logins do not queue behind each other on it.
  auto any_expired = any_ban_expired(lease, now);
  if (!any_expired) {
    return std::unexpected(std::move(any_expired.error()));
  }
  if (!*any_expired) {
    return std::vector<BanRecord>();
  }
  Connection& connection = *lease;
  auto transaction = Transaction::immediate(connection);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  // Read under the lock: a concurrent call may have removed them meanwhile, and only the
  // bans removed here are answered (and announced by the caller).
  static const std::string sql = std::string(kBanRecordSelect) + std::string(kBanRecordsExpired);
  auto expired = query_rows(lease, sql, read_unchecked_ban_record, now);
  if (!expired) {
    return std::unexpected(std::move(expired.error()));
  }
  for (const BanRecord& ban : *expired) {
    if (!ban_record_valid(ban)) {
      return std::unexpected(AccountStoreError::of(Kind::InvalidSchema));
    }
    if (auto deleted = execute(connection, kDeleteBanById, as_blob(ban.id)); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return expired;
}

std::expected<SnapshotSection<LinkBanRow>, AccountStoreError>
list_active_bans_for_link(const Database& db, std::uint16_t limit, std::int64_t now) {
  if (now < 0) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidAccountInput));
  }
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto rows =
      query_rows(*connection, kLinkBansInForce, read_ban_sync_row, std::int64_t{limit} + 1, now);
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  SnapshotSection<LinkBanRow> bans;
  bans.cut = rows->size() > limit;
  rows->resize(std::min<std::size_t>(rows->size(), limit));
  bans.rows.reserve(rows->size());
  for (BanSyncRow& row : *rows) {
    auto ban = to_link_ban(std::move(row));
    if (!ban) {
      return std::unexpected(std::move(ban.error()));
    }
    bans.rows.push_back(std::move(*ban));
  }
  return bans;
}

std::expected<BanPage, AccountStoreError> list_bans_page(const Database& db,
                                                         std::optional<std::string_view> cursor,
                                                         std::uint16_t limit, std::int64_t now) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto transaction = Transaction::deferred(*connection);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  if (now < 0) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidAccountInput));
  }
  BanPage page;
  auto total = query_int64(*connection, kCountUnexpiredBans, now);
  if (!total) {
    return std::unexpected(std::move(total.error()));
  }
  page.total = *total;
  auto revision = read_admin_read_revision(*connection, "bans");
  if (!revision) {
    return std::unexpected(std::move(revision.error()));
  }
  page.revision_tag = fmt::format("bans:{}", *revision);
  auto rows = query_rows(*connection, kUnexpiredBanPage, read_ban_page_row, cursor.value_or(""),
                         std::int64_t{limit} + 1, now);
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  for (const BanPageRow& row : *rows) {
    if (row.id.size() != 16) {
      return std::unexpected(AccountStoreError::of(Kind::InvalidSchema));
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  page.rows = std::move(*rows);
  return page;
}

std::expected<std::size_t, AccountStoreError>
insert_imported_bans(const Database& db, std::span<const LinkBanRow> bans) {
  return in_write_transaction(
      db, [&](Connection& connection) -> std::expected<std::size_t, AccountStoreError> {
        std::size_t inserted = 0;
        for (const LinkBanRow& ban : bans) {
          auto added = insert_imported_ban(connection, ban);
          if (!added) {
            return std::unexpected(std::move(added.error()));
          }
          inserted += *added ? 1 : 0;
        }
        return inserted;
      });
}

std::expected<void, AccountStoreError> insert_link_ban(Connection& connection,
                                                       const LinkBanRow& ban,
                                                       std::string_view user_mask,
                                                       std::string_view address_mask) {
  const std::optional<std::string> id = random_uuid_v4();
  if (!id) {
    // The random source failed: reported as the kind of the cryptographic failures.
    return std::unexpected(AccountStoreError::of(Kind::Encryption));
  }
  auto banned_at_utc = format_utc_timestamp(ban.banned_at);
  if (!banned_at_utc) {
    return std::unexpected(std::move(banned_at_utc.error()));
  }
  std::optional<std::string> expires_at_utc;
  if (ban.expires_at != 0) {
    auto text = format_utc_timestamp(ban.expires_at);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    expires_at_utc = std::move(*text);
  }
  const std::string_view reason = ban.reason.empty() ? std::string_view("n/a") : ban.reason;
  if (auto inserted = execute(connection, kInsertBanEntry, as_blob(*id), user_mask, address_mask,
                              *banned_at_utc, expires_at_utc, reason);
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  const std::string_view admin = ban.admin.empty() ? std::string_view("?") : ban.admin;
  if (auto inserted = execute(connection, kInsertBanLinkSync, as_blob(*id), admin, ban.banned_at,
                              ban.expires_at, ban.last_attempt, ban.using_value, ban.tries);
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  return {};
}

std::string ban_sync_record_target(const LinkBanRow& ban) {
  return make_ban_key(ban.user_mask, ban.address_mask);
}

} // namespace kestrum
