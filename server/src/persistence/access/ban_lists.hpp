#pragma once

// Ban lists and bulk ban operations: the bans in force, the periodic removal of expired
// bans, the bans sent to a linked server at its initial sync, the administration list
// page and the bulk insert of the import. Single bans and the ban check are in
// persistence/access/ban_store.hpp, whose description of bans, errors, transactions and
// threading applies here too.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/access/ban_rows.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/connection_lease.hpp"
#include "persistence/sqlite/snapshot_section.hpp"

namespace kestrum {

// One page of the administration ban list.
struct BanPage {
  // Up to limit + 1 rows in hex-id order: a row beyond `limit` tells the caller that
  // another page follows; the caller shows `limit` rows and passes the hex id of the
  // last one shown as the next cursor.
  std::vector<BanPageRow> rows;
  std::string revision_tag; // "bans:" and the read revision of scope "bans"
  std::int64_t total = 0;   // bans not expired at the time of the request

  friend bool operator==(const BanPage&, const BanPage&) = default;
};

// The bans in force at `now`, in row order. A negative now is `InvalidAccountInput`.
[[nodiscard]] std::expected<std::vector<BanRecord>, AccountStoreError>
list_active_bans(const Database& db, std::int64_t now);

// Deletes every ban expired at `now` (0 < expires-at < now) and returns them in
// banned-at order (then hex id) for the caller to announce. A stored ban that breaks the
// row rules stops the whole run with `InvalidSchema` and nothing is deleted. A negative
// now is `InvalidAccountInput`. Runs on a leased connection
// (persistence/sqlite/connection_lease.hpp) and takes the write lock only when something
// has expired; of two concurrent calls that find the same bans, one removes and returns
// them, the other returns none.
[[nodiscard]] std::expected<std::vector<BanRecord>, AccountStoreError>
remove_expired_bans(const Database& db, std::int64_t now);
// The same on `lease`, which must not be inside a transaction: for a caller that reads
// more on the same connection.
[[nodiscard]] std::expected<std::vector<BanRecord>, AccountStoreError>
remove_expired_bans(ConnectionLease& lease, std::int64_t now);
// Whether a ban has expired at `now`: the look remove_expired_bans takes before it
// removes, alone, inside the caller's transaction when `lease` has one. A negative now
// is `InvalidAccountInput`.
[[nodiscard]] std::expected<bool, AccountStoreError> any_ban_expired(ConnectionLease& lease,
                                                                     std::int64_t now);

// The bans in force at `now` for the initial ban sync of a link, in row order, as stored
// (masks absent where the row has none, expires-at 0 for none): at most `limit`, the
// section marked cut when more are in force, so the peer knows its list is partial. A
// ban without an admin name or banned-at is `InvalidSchema`; a negative now is
// `InvalidAccountInput`.
[[nodiscard]] std::expected<SnapshotSection<LinkBanRow>, AccountStoreError>
list_active_bans_for_link(const Database& db, std::uint16_t limit, std::int64_t now);

// The page after `cursor` (a hex id; none for the first page) of the bans not expired
// at `now`, with the total and the revision tag, all read in one transaction. A row
// whose id is not 16 bytes is `InvalidSchema`; a negative now `InvalidAccountInput`.
[[nodiscard]] std::expected<BanPage, AccountStoreError>
list_bans_page(const Database& db, std::optional<std::string_view> cursor, std::uint16_t limit,
               std::int64_t now);

// Inserts the bans of an import in one transaction, each under a new random id with its
// own times and counters, and returns how many were inserted. A ban whose pair of masks
// is already stored (also by an earlier ban of the same list) is skipped and not
// counted. A ban with unusable times (`ban_record_times_valid`) or naming nothing fails
// the whole call with `InvalidAccountInput`; nothing is inserted then.
[[nodiscard]] std::expected<std::size_t, AccountStoreError>
insert_imported_bans(const Database& db, std::span<const LinkBanRow> bans);

// Stores `ban` on the caller's connection (inside its transaction) under a new random id,
// with its masks as the caller normalised them: the `ban_entries` row with its times as
// UTC text (an expiry of 0 as none) and its reason ("n/a" when empty), and the
// `ban_link_sync` row with its own times and counters (admin "?" when empty). A failed
// random source is `Encryption`; the times must pass `ban_record_times_valid` first.
[[nodiscard]] std::expected<void, AccountStoreError> insert_link_ban(Connection& connection,
                                                                     const LinkBanRow& ban,
                                                                     std::string_view user_mask,
                                                                     std::string_view address_mask);

// The target text of a received ban: its user mask, "!" and its address mask, each
// normalised on its side ("*" when absent).
[[nodiscard]] std::string ban_sync_record_target(const LinkBanRow& ban);

} // namespace kestrum
