#pragma once

// Ban and statistics row readers: how the ban operations read `ban_entries` joined with
// `ban_link_sync`, and how client software counts are read from `client_software_stats`.
//
// Column kinds and the storage error are those of persistence/sqlite/account_rows.hpp: a value
// of the wrong storage class, TEXT that is not UTF-8 or a negative count read as
// unsigned fails the read with AccountStoreError `Storage`. A `BanRecord` must also have
// a 16-byte id and no negative banned-at, expires-at, last-attempt or tries; one that
// does not fails with `InvalidSchema`. A list read stops at the first failing row and
// returns nothing of the rows before it. Readers take the statement positioned on a row
// and copy what they read.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// ---- Statements ----------------------------------------------------------------------

// The select list every BanRecord statement starts with; one of the tails below follows.
inline constexpr std::string_view kBanRecordSelect =
    "SELECT ban_entries.id, COALESCE(ban_entries.username, '*'), "
    "COALESCE(ban_entries.ip_address, '*'), COALESCE(ban_link_sync.admin, ''), "
    "COALESCE(ban_link_sync.banned_at, 0), COALESCE(ban_link_sync.expires_at, 0), "
    "ban_link_sync.last_attempt, ban_link_sync.using_value, ban_link_sync.tries, "
    "ban_entries.reason FROM ban_entries JOIN ban_link_sync ON ban_link_sync.ban_id = "
    "ban_entries.id";
// Every ban (link ban sync, ban notices).
inline constexpr std::string_view kBanRecordsAll = " ORDER BY ban_entries.rowid";
// Bans in force at ?1: no expiry, or an expiry not before ?1.
inline constexpr std::string_view kBanRecordsInForce =
    " WHERE COALESCE(ban_link_sync.expires_at, 0) = 0 OR ban_link_sync.expires_at >= ?1 ORDER "
    "BY ban_entries.rowid";
// Bans with the user-name key ?1 and the address key ?2.
inline constexpr std::string_view kBanRecordsByKey =
    " WHERE lower(COALESCE(ban_entries.username, '*')) = ?1 AND "
    "lower(COALESCE(ban_entries.ip_address, '*')) = ?2 ORDER BY ban_entries.rowid";
// Bans expired at ?1, for removal: an expiry above 0 and before ?1.
inline constexpr std::string_view kBanRecordsExpired =
    " WHERE ban_link_sync.expires_at > 0 AND ban_link_sync.expires_at < ?1 ORDER BY "
    "ban_link_sync.banned_at, hex(ban_entries.id)";

// Whether a ban with the user-name key ?1 and the address key ?2 is stored.
inline constexpr std::string_view kBanPairExists =
    "SELECT EXISTS(SELECT 1 FROM ban_entries WHERE lower(COALESCE(username, '*')) = ?1 AND "
    "lower(COALESCE(ip_address, '*')) = ?2)";
// A new ban's `ban_entries` row: id, username, ip_address, banned_at_utc,
// expires_at_utc, reason.
inline constexpr std::string_view kInsertBanEntry =
    "INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, expires_at_utc, reason) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Its `ban_link_sync` row: ban_id, admin, banned_at, expires_at, last_attempt,
// using_value, tries.
inline constexpr std::string_view kInsertBanLinkSync =
    "INSERT INTO ban_link_sync (ban_id, admin, banned_at, expires_at, last_attempt, "
    "using_value, tries) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

inline constexpr std::string_view kBanKeys =
    "SELECT lower(COALESCE(username, '*')), lower(COALESCE(ip_address, '*')) FROM ban_entries";
inline constexpr std::string_view kClientSoftwareStats =
    "SELECT display_name, login_count FROM client_software_stats ORDER BY login_count ASC, rowid "
    "ASC";

// ---- Rows ----------------------------------------------------------------------------

// One ban with its link-sync fields.
struct BanRecord {
  std::string id;                // 16 bytes
  std::string user_mask;         // "*" when the ban names no user
  std::string address_mask;      // "*" when the ban names no address
  std::string admin;             // empty when none is recorded
  std::int64_t banned_at = 0;    // Unix seconds; 0 when not recorded
  std::int64_t expires_at = 0;   // Unix seconds; 0 = never
  std::int64_t last_attempt = 0; // last refused attempt; 0 = none
  std::string using_value;       // value recorded with the last attempt
  std::int64_t tries = 0;        // refused attempts
  std::string reason;

  friend bool operator==(const BanRecord&, const BanRecord&) = default;
};

// A ban in force for the initial link sync; columns username, ip_address, admin,
// banned_at, expires_at (all nullable), last_attempt, using_value, tries, reason.
struct BanSyncRow {
  std::optional<std::string> username;
  std::optional<std::string> ip_address;
  std::optional<std::string> admin;
  std::optional<std::int64_t> banned_at;
  std::optional<std::int64_t> expires_at;
  std::int64_t last_attempt = 0;
  std::string using_value;
  std::int64_t tries = 0;
  std::string reason;

  friend bool operator==(const BanSyncRow&, const BanSyncRow&) = default;
};

// A ban in the form exchanged with linked servers and read by the import. An absent
// mask names nothing on that side (the same as "*").
struct LinkBanRow {
  std::string admin{};
  std::string using_value{};
  std::string reason{};
  std::optional<std::string> user_mask{};
  std::optional<std::string> address_mask{};
  std::int64_t banned_at = 0;    // Unix seconds
  std::int64_t expires_at = 0;   // Unix seconds; 0 = never
  std::int64_t last_attempt = 0; // Unix seconds; 0 = none
  std::int64_t tries = 0;

  friend bool operator==(const LinkBanRow&, const LinkBanRow&) = default;
};

// One row of the administration ban page; columns hex(id), id, username, ip_address,
// banned_at_utc, expires_at_utc, reason.
struct BanPageRow {
  std::string hex_id; // upper-case hexadecimal of the id, the paging key
  std::string id;
  std::optional<std::string> username;
  std::optional<std::string> ip_address;
  std::string banned_at_utc;
  std::optional<std::string> expires_at_utc;
  std::string reason;

  friend bool operator==(const BanPageRow&, const BanPageRow&) = default;
};

struct ClientSoftwareStat {
  std::string display_name;
  std::uint64_t login_count = 0;

  friend bool operator==(const ClientSoftwareStat&, const ClientSoftwareStat&) = default;
};

// ---- Readers of the current row ------------------------------------------------------

// A BanRecord row, checked: Storage, or InvalidSchema for a bad id or a negative number.
[[nodiscard]] std::expected<BanRecord, AccountStoreError> read_ban_record(const Statement& row);
// The same row without the check, for reads that check only the records they use.
[[nodiscard]] std::expected<BanRecord, AccountStoreError>
read_unchecked_ban_record(const Statement& row);
// True when the id is 16 bytes and banned-at, expires-at, last-attempt and tries are
// not negative.
[[nodiscard]] bool ban_record_valid(const BanRecord& record) noexcept;

[[nodiscard]] std::expected<BanSyncRow, AccountStoreError> read_ban_sync_row(const Statement& row);
[[nodiscard]] std::expected<BanPageRow, AccountStoreError> read_ban_page_row(const Statement& row);
// The key of a kBanKeys row: user part, "!", address part.
[[nodiscard]] std::expected<std::string, AccountStoreError> read_ban_key_row(const Statement& row);
[[nodiscard]] std::expected<ClientSoftwareStat, AccountStoreError>
read_client_software_stat(const Statement& row);

// The distinct keys of every row of the prepared kBanKeys statement, sorted.
[[nodiscard]] std::expected<std::set<std::string>, AccountStoreError>
collect_ban_keys(Statement& statement);

} // namespace kestrum
