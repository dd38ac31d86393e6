#include "persistence/access/ban_store.hpp"

#include <utility>

#include "encoding/utf8.hpp"
#include "persistence/access/ban_masks.hpp"
#include "persistence/access/ban_matching.hpp"
#include "persistence/access/ban_times.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

constexpr std::string_view kInsertNewBanLinkSync =
    "INSERT INTO ban_link_sync (ban_id, admin, banned_at, expires_at, last_attempt, "
    "using_value, tries) VALUES (?1, ?2, ?3, ?4, 0, '', 0)";
constexpr std::string_view kUpdateBanEntry =
    "UPDATE ban_entries SET expires_at_utc = ?1, reason = ?2 WHERE id = ?3";
constexpr std::string_view kUpdateBanLinkSyncExpiry =
    "UPDATE ban_link_sync SET expires_at = ?1 WHERE ban_id = ?2";
constexpr std::string_view kDeleteBansByPair =
    "DELETE FROM ban_entries WHERE lower(COALESCE(username, '*')) = ?1 AND "
    "lower(COALESCE(ip_address, '*')) = ?2";
constexpr std::string_view kBanAddressMask =
    "SELECT COALESCE(ip_address, '*') FROM ban_entries WHERE id = ?1";
constexpr std::string_view kRecordBanAttempt =
    "UPDATE ban_link_sync SET tries = tries + 1, last_attempt = ?1, using_value = ?2 WHERE "
    "ban_id = ?3";

// The admin name is shown to operators and sent to linked servers on a line of its own.
// The bans stored with exactly the pair `masks`, in row order, each checked.
std::expected<std::vector<BanRecord>, AccountStoreError>
select_bans_by_mask(Connection& connection, const BanMaskPair& masks) {
  static const std::string sql = std::string(kBanRecordSelect) + std::string(kBanRecordsByKey);
  return query_rows(connection, sql, read_ban_record, masks.user_mask, masks.address_mask);
}

// Every ban in row order, read without the row checks.
std::expected<std::vector<BanRecord>, AccountStoreError> select_all_bans(ConnectionLease& lease) {
  static const std::string sql = std::string(kBanRecordSelect) + std::string(kBanRecordsAll);
  return query_rows(lease, sql, read_unchecked_ban_record);
}

enum class BanAccess : bool { Read, Write };

// Selects the bans stored with the pair `target` names inside one transaction (IMMEDIATE
// for a write), hands them to `body` and commits when `body` succeeds; `body` takes the
// connection, the pair and the bans and answers the operation's result.
template <class Body>
auto with_bans_by_mask(const Database& db, std::string_view target, BanAccess access, Body&& body)
    -> std::invoke_result_t<Body&, Connection&, const BanMaskPair&, std::vector<BanRecord>&> {
  const BanMaskPair masks = parse_ban_mask(target);
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto transaction = access == BanAccess::Write ? Transaction::immediate(*connection)
                                                : Transaction::deferred(*connection);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  auto bans = select_bans_by_mask(*connection, masks);
  if (!bans) {
    return std::unexpected(std::move(bans.error()));
  }
  auto result = body(*connection, masks, *bans);
  if (!result) {
    return result;
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return result;
}

} // namespace

std::expected<void, AccountStoreError> insert_ban(const Database& db, const NewBan& ban) {
  if (!encoding::is_printable_utf8(ban.admin) || ban.id.size() != 16 ||
      (!ban.username && !ban.ip_address)) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidAccountInput));
  }
  const std::string user_mask = normalize_ban_mask_part(ban.username, BanMaskSide::UserName);
  const std::string address_mask = normalize_ban_mask_part(ban.ip_address, BanMaskSide::Address);
  if (user_mask == "*" && address_mask == "*") {
    return std::unexpected(AccountStoreError::of(Kind::InvalidAccountInput));
  }
  return in_write_transaction(
      db, [&](Connection& connection) -> std::expected<void, AccountStoreError> {
        auto exists = query_int64(connection, kBanPairExists, user_mask, address_mask);
        if (!exists) {
          return std::unexpected(std::move(exists.error()));
        }
        if (*exists != 0) {
          return std::unexpected(AccountStoreError::of(Kind::BanAlreadyExists));
        }
        if (ban.banned_at < 0 || (ban.expires_at && *ban.expires_at < 0)) {
          return std::unexpected(AccountStoreError::of(Kind::InvalidAccountInput));
        }
        const std::string_view reason = ban.reason.empty() ? std::string_view("n/a") : ban.reason;
        if (auto inserted = execute(connection, kInsertBanEntry, as_blob(ban.id), user_mask,
                                    address_mask, ban.banned_at_utc, ban.expires_at_utc, reason);
            !inserted) {
          return std::unexpected(std::move(inserted.error()));
        }
        const std::string_view admin = ban.admin.empty() ? std::string_view("?") : ban.admin;
        // Never expiring is 0, as every other writer stores it.
        if (auto inserted = execute(connection, kInsertNewBanLinkSync, as_blob(ban.id), admin,
                                    ban.banned_at, ban.expires_at.value_or(0));
            !inserted) {
          return std::unexpected(std::move(inserted.error()));
        }
        return {};
      });
}

std::expected<std::optional<BanRecord>, AccountStoreError> find_ban(const Database& db,
                                                                    std::string_view target) {
  return with_bans_by_mask(db, target, BanAccess::Read,
                           [](Connection&, const BanMaskPair&, std::vector<BanRecord>& bans)
                               -> std::expected<std::optional<BanRecord>, AccountStoreError> {
                             if (bans.empty()) {
                               return std::optional<BanRecord>();
                             }
                             return std::optional<BanRecord>(std::move(bans.front()));
                           });
}

std::expected<std::optional<BanRecord>, AccountStoreError>
match_active_ban(const Database& db, std::string_view user_name, std::string_view address,
                 std::int64_t now) {
  auto connection = db.lease_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  // One statement reads one snapshot by itself; a transaction around it would only add
  // a BEGIN and a COMMIT.
  return match_active_ban(*connection, user_name, address, now);
}

std::expected<std::optional<BanRecord>, AccountStoreError>
match_active_ban(ConnectionLease& lease, std::string_view user_name, std::string_view address,
                 std::int64_t now) {
  auto bans = select_all_bans(lease);
  if (!bans) {
    return std::unexpected(std::move(bans.error()));
  }
  for (BanRecord& ban : *bans) {
    if (ban_applies(user_name, address, ban.user_mask, ban.address_mask, ban.expires_at, now)) {
      if (!ban_record_valid(ban)) {
        return std::unexpected(AccountStoreError::of(Kind::InvalidSchema));
      }
      return std::optional<BanRecord>(std::move(ban));
    }
  }
  return std::optional<BanRecord>();
}

std::expected<std::optional<BanUpdate>, AccountStoreError>
update_ban(const Database& db, std::string_view target, std::int64_t new_expiry,
           std::optional<std::string_view> new_reason) {
  return with_bans_by_mask(
      db, target, BanAccess::Write,
      [&](Connection& connection, const BanMaskPair&, std::vector<BanRecord>& bans)
          -> std::expected<std::optional<BanUpdate>, AccountStoreError> {
        if (bans.empty()) {
          return std::optional<BanUpdate>();
        }
        BanUpdate update{.record = std::move(bans.front())};
        BanRecord& ban = update.record;
        const bool reason_given = new_reason && !new_reason->empty();
        update.expiry_changed = new_expiry != ban.expires_at;
        update.reason_changed = reason_given && *new_reason != ban.reason;
        if (!update.expiry_changed && !update.reason_changed) {
          return std::optional<BanUpdate>();
        }
        if (new_expiry < 0) {
          return std::unexpected(AccountStoreError::of(Kind::InvalidAccountInput));
        }
        std::optional<std::string> expiry_text;
        if (new_expiry != 0) {
          auto text = format_utc_timestamp(new_expiry);
          if (!text) {
            return std::unexpected(std::move(text.error()));
          }
          expiry_text = std::move(*text);
        }
        if (reason_given) {
          ban.reason = std::string(*new_reason);
        }
        ban.expires_at = new_expiry;
        if (auto updated =
                execute(connection, kUpdateBanEntry, expiry_text, ban.reason, as_blob(ban.id));
            !updated) {
          return std::unexpected(std::move(updated.error()));
        }
        if (auto updated =
                execute(connection, kUpdateBanLinkSyncExpiry, new_expiry, as_blob(ban.id));
            !updated) {
          return std::unexpected(std::move(updated.error()));
        }
        return std::optional<BanUpdate>(std::move(update));
      });
}

std::expected<std::vector<BanRecord>, AccountStoreError> delete_ban(const Database& db,
                                                                    std::string_view target) {
  return with_bans_by_mask(
      db, target, BanAccess::Write,
      [](Connection& connection, const BanMaskPair& masks,
         std::vector<BanRecord>& bans) -> std::expected<std::vector<BanRecord>, AccountStoreError> {
        if (auto deleted =
                execute(connection, kDeleteBansByPair, masks.user_mask, masks.address_mask);
            !deleted) {
          return std::unexpected(std::move(deleted.error()));
        }
        return std::move(bans);
      });
}

std::expected<void, AccountStoreError>
record_ban_attempt(const Database& db, std::string_view ban_id, std::string_view user_name,
                   std::string_view address, std::int64_t now) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto address_mask = query_optional_text(*connection, kBanAddressMask, as_blob(ban_id));
  if (!address_mask) {
    return std::unexpected(std::move(address_mask.error()));
  }
  if (!*address_mask) {
    return std::unexpected(SqliteError::of_kind(SqliteError::Kind::NoRows));
  }
  if (now < 0) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidAccountInput));
  }
  const std::string_view using_value = **address_mask == "*" ? address : user_name;
  if (auto updated = execute(*connection, kRecordBanAttempt, now, using_value, as_blob(ban_id));
      !updated) {
    return std::unexpected(std::move(updated.error()));
  }
  return {};
}

} // namespace kestrum
