#pragma once

// Applying a linked server's sync dump: the local main database is made to mirror the
// peer's ban rows (link message 8024) and registered users (8026), and the transfer
// totals the link collected are stored, all in one write transaction. Rows that cannot
// be stored are discarded one by one and reported; a failure of the store, the sealing
// or the deadline aborts the whole dump and leaves the database unchanged.
//
// The work comes in two halves, so that a caller prepares before it takes its own locks
// (the link sink prepares on the blocking pool and applies under the ownership lock):
//   prepare_link_sync_dump   the deadline, the installation secret and every users row
//                            checked and sealed, its hash left pending
//                            (link_sync_users.hpp, with its discard lines); no lock,
//                            no transaction;
//   apply_prepared_link_sync_dump  the rest, in this order:
//     - the deadline; with a users section, the authentication revision clock (held to
//       the end; AuthRevisionClockExhausted);
//     - one connection, "BEGIN IMMEDIATE";
//     - bans (with a bans section): every stored ban deleted, or with replace_all_bans
//       clear only those whose address mask holds no ':'; then each row in order: times
//       that are negative or cannot be rendered count as invalid; masks normalised
//       (normalize_ban_mask_part); a "*"/"*" pair, or a pair seen earlier in the dump,
//       is skipped uncounted; an empty admin is stored "?", an empty reason "n/a"; a
//       kept ban with the same masks is replaced. Invalid rows give
//       "KESTRUM_SERVER_LINK_SYNC_DISCARDED code=8024 action=invalid-row count=<n>";
//     - presence (with a users section): the present accounts of the protected keys are
//       kept; when the section is complete every other account is marked absent. An
//       incomplete section (one the sender may have cut at its row limit) marks no
//       account absent: only the accounts it names change;
//     - accounts, in dump order: an existing account (by name key) is overwritten, and
//       first reset as a fresh registration when it was absent before this dump; a new
//       one is created with its point account dated the epoch; both end present, with
//       the row's point balance when it carries one. Credentials are stored
//       "rozuzudo_encoded"; short rows keep the stored creation fields, and a new
//       account from one is created now by "server-link-sync";
//     - transfer totals: each must be non-negative and change exactly one link-sync row
//       (InvalidStoredAccount otherwise);
//     - the deadline once more, "COMMIT".
// The deadline is checked before every row of each phase (SyncDeadlineExceeded). Any
// failure after "BEGIN IMMEDIATE" rolls the transaction back. Other errors: those of the
// installation secret and sealing, InvalidAccountInput (link_sync_users.hpp),
// InvalidStoredAccount (a stored id that is not 16 bytes), PointInitialization,
// Encryption (the random source failed for a new id), Storage.
//
// Blocking: every function runs on the caller's thread (the preparation may also use
// helpers); asynchronous callers use the blocking-work pool. Thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "persistence/access/ban_rows.hpp"
#include "persistence/database/database.hpp"
#include "persistence/links/link_sync_users.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// The transfer totals of one account, carried over from the link.
struct LinkTransferCount {
  std::string account_id; // the 16 bytes of `users.id`
  std::int64_t downloads = 0;
  std::int64_t uploads = 0;
};

// What a peer's sync delivered. An absent section leaves its tables untouched; a
// present but empty one empties them (bans) or marks every account absent (users,
// when complete).
struct LinkSyncDump {
  bool replace_all_bans = false;
  std::optional<std::vector<LinkBanRow>> bans{};
  std::optional<std::vector<LinkRegisteredUserRow>> users{};
  // Clear when the users section may be cut short at the sender's row limit.
  bool users_complete = true;
  std::vector<LinkTransferCount> transfer_counts{};
};

// A dump whose users are checked and sealed. Move-only.
struct PreparedLinkSyncDump {
  bool replace_all_bans = false;
  std::optional<std::vector<LinkBanRow>> bans;
  std::optional<PreparedLinkUsers> users;
  bool users_complete = true;
  std::vector<LinkTransferCount> transfer_counts;
};

// The first half: the deadline, then (with a users section) the installation secret and
// the preparation of every row in the user-name mode of the process-wide switch.
[[nodiscard]] std::expected<PreparedLinkSyncDump, AccountStoreError>
prepare_link_sync_dump(const Database& db, LinkSyncDump dump, const LinkSyncDeadline& deadline,
                       const LinkSyncWorkers& workers = {});

// The second half.
[[nodiscard]] std::expected<void, AccountStoreError>
apply_prepared_link_sync_dump(const Database& db, PreparedLinkSyncDump dump,
                              const LinkSyncDeadline& deadline);

} // namespace kestrum
