#pragma once

// The ban store: adding, finding, changing and deleting single bans in `ban_entries`
// and `ban_link_sync`, the login-time and link-time ban check, and the bookkeeping of
// attempts by banned parties. Lists, the expiry run, the administration page and the
// bulk import are in persistence/access/ban_lists.hpp.
//
// A ban is one `ban_entries` row joined with its `ban_link_sync` row, read as a
// `BanRecord` (persistence/access/ban_rows.hpp). Its two masks are stored normalised
// (persistence/access/ban_masks.hpp), "*" for a side that names nothing (a NULL side, which
// earlier imports stored, reads as "*"), and a ban is identified by that pair: every
// target text an operator types goes through `parse_ban_mask` and is compared with the
// stored pair. Times are Unix seconds; each
// is stored together with its UTC text (persistence/access/ban_times.hpp). A ban is in force
// at `now` while its expires-at is 0 or not below now; every writer stores 0 for a ban
// that never expires (a NULL, which earlier writers stored, reads as 0).
//
// Every function blocks on its own short-lived connection (Database::open_connection)
// and returns an `AccountStoreError`: `Storage` for any database failure,
// `InvalidAccountInput` for arguments it refuses, `InvalidSchema` for a stored ban that
// breaks the row rules (an id other than 16 bytes, a negative time or count). Not
// finding a ban is never an error. Writers run in one "BEGIN IMMEDIATE" transaction, so
// a failure leaves the database as it was; readers that run several statements use one
// deferred transaction. Thread-safe: SQLite orders concurrent callers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/access/ban_rows.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// A ban to add. The caller supplies the id and both forms of each time (the texts as
// `format_utc_timestamp` writes them).
struct NewBan {
  std::string id{}; // 16 bytes; new bans use random_uuid_v4()
  std::optional<std::string> username{};
  std::optional<std::string> ip_address{};
  std::string admin{};  // who sets the ban; stored as "?" when empty
  std::string reason{}; // stored as "n/a" when empty
  std::int64_t banned_at = 0;
  std::string banned_at_utc{};
  std::optional<std::int64_t> expires_at{}; // none: never expires
  std::optional<std::string> expires_at_utc{};
};

// The outcome of a change: the ban as it now is, and what changed.
struct BanUpdate {
  BanRecord record;
  bool expiry_changed = false;
  bool reason_changed = false;

  friend bool operator==(const BanUpdate&, const BanUpdate&) = default;
};

// Adds a ban. Refused with `InvalidAccountInput`, before anything is opened, when the
// admin name holds a control character (below U+0020 or U+007F..U+009F) or is not
// UTF-8, when the id is not 16 bytes, when neither side is given or both sides
// normalise to "*"; inside the transaction, when banned-at or a given expires-at is
// negative. A ban with the same pair of masks fails with `BanAlreadyExists`.
[[nodiscard]] std::expected<void, AccountStoreError> insert_ban(const Database& db,
                                                                const NewBan& ban);

// The first stored ban (in row order) whose masks are the pair of `target`, or none.
[[nodiscard]] std::expected<std::optional<BanRecord>, AccountStoreError>
find_ban(const Database& db, std::string_view target);

// The ban that refuses `user_name` from `address` (text) at `now`: the first ban in row
// order that applies (`ban_applies`, ban_matching.hpp: its masks match and it is in
// force; one with a negative expiry is skipped with a line). None when no ban applies. Only the returned ban is checked against the row rules
// (`InvalidSchema`). Both stored forms of a side that names nothing (NULL and "*") and of
// a ban that never expires (NULL and 0) read alike.
[[nodiscard]] std::expected<std::optional<BanRecord>, AccountStoreError>
match_active_ban(const Database& db, std::string_view user_name, std::string_view address,
                 std::int64_t now);
// The same on `lease`, inside its transaction when it has one.
[[nodiscard]] std::expected<std::optional<BanRecord>, AccountStoreError>
match_active_ban(ConnectionLease& lease, std::string_view user_name, std::string_view address,
                 std::int64_t now);

// The login check's name for the same question.
[[nodiscard]] inline std::expected<std::optional<BanRecord>, AccountStoreError>
find_stored_ban_for_login(const Database& db, std::string_view nick, std::string_view address,
                          std::int64_t now) {
  return match_active_ban(db, nick, address, now);
}
[[nodiscard]] inline std::expected<std::optional<BanRecord>, AccountStoreError>
find_stored_ban_for_login(ConnectionLease& lease, std::string_view nick,
                          std::string_view address, std::int64_t now) {
  return match_active_ban(lease, nick, address, now);
}

// Changes the first ban with the pair of `target`: its expiry becomes `new_expiry`
// (Unix seconds, 0 = never) and, when `new_reason` is given and not empty, its reason.
// None, with nothing written, when no ban has the pair or nothing would change. A
// changed expiry that is negative or beyond the UTC text range is `InvalidAccountInput`.
[[nodiscard]] std::expected<std::optional<BanUpdate>, AccountStoreError>
update_ban(const Database& db, std::string_view target, std::int64_t new_expiry,
           std::optional<std::string_view> new_reason);

// Deletes every ban with the pair of `target` and returns them as they were, in row
// order; empty when none matched.
[[nodiscard]] std::expected<std::vector<BanRecord>, AccountStoreError>
delete_ban(const Database& db, std::string_view target);

// Records an attempt of a banned party at `now`: one more try, the time, and the other
// identity seen (the attempt's address for a ban on a user name only, else its user
// name). A missing ban is `Storage` (no rows); a negative now `InvalidAccountInput`.
[[nodiscard]] std::expected<void, AccountStoreError>
record_ban_attempt(const Database& db, std::string_view ban_id, std::string_view user_name,
                   std::string_view address, std::int64_t now);

} // namespace kestrum
