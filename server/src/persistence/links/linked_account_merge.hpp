#pragma once

// The merge of one registered account that a linked server sent (in its initial sync or
// as a later update) with the local account of the same name key.
//
// The version of an account is `user_link_sync.last_seen` (R for the record, S for the
// stored row), compared in whole seconds; passwords are compared in the link form (the
// legacy encoding linked servers exchange). Every local password change moves last_seen
// forward, so a peer's stale copy is always found older. The cases:
//   - no local account: created from the record (a new random id, a legacy-encoded
//     credential, a point account stamped at the epoch), `users.created_at` being the
//     record's creation time, or the time of the merge when it carries none (a summary,
//     or a merge without provenance);
//   - a deregistered one: restored under its id, created anew as above, when its
//     deregistration is older than R (or has no time), else nothing is written and
//     `local_deletion_newer` is set;
//   - a present one: R < S answers the local record for the peer (the extras are taken
//     when the passwords agree); R = S with the same password and level is applied as it
//     stands; R > S updates the account, keeping its password when it is the same and
//     replacing it otherwise (`password_replaced`);
//   - R = S with another password or level: two accounts of the name made apart (in the
//     same second) on two servers. Each server keeps the same one, chosen from what both
//     see of the pair: the one registered first (when both know their registration
//     time), then the lower level, then the password whose link form sorts first. The
//     record chosen is taken as a newer one is, the local one chosen is answered as a
//     newer local one is, and "KESTRUM_SERVER_LINK_REGISTERED_NAME_CONFLICT user=<name>
//     kept=here|peer" says which this server kept. One name is one account across the
//     network.
//
// A written password is stored as the sealed link copy only, with kPendingPasswordHash
// for its hash: no Argon2 computation runs here, and the account's first accepted login
// makes the hash (persistence/accounts/password_verification.hpp). So an initial sync of
// many accounts costs one write transaction each, not a hash each, and an account that
// never logs in here costs nothing more.
//
// Blocks for one write transaction on a leased connection
// (persistence/sqlite/connection_lease.hpp): run it on the blocking-work pool. The checks
// come before the authentication revision clock and the write lock are taken; the read
// that decides the case and its writes run in one "BEGIN IMMEDIATE" transaction, rolled
// back whole on any failure. The record's password, its sealed copy and the opened stored
// one are wiped on every way out. Thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "persistence/database/database.hpp"
#include "persistence/links/linked_account_extras.hpp"
#include "persistence/passwords/secret_bytes.hpp"
#include "persistence/points/point_store.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// One registered account as a linked server sends it. Move-only (the password wipes
// itself).
struct LinkedAccountRecord {
  std::int64_t level = 0; // 0 Leech .. 5 Console
  std::string username;
  std::optional<SecretBytes> password; // the legacy form
  std::string created_by;
  std::string last_set_by;
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
  std::uint64_t last_ipv4 = 0;
  std::uint64_t last_seen = 0; // Unix seconds
  std::uint64_t state_bits = 0;
  std::uint64_t created = 0; // Unix seconds
};

struct LinkedAccountMerge {
  // The local record when the local account is newer (to be sent back to the peer), or
  // a copy of the received record when it replaced a different password.
  std::optional<LinkedAccountRecord> record;
  std::optional<AccountId> account_id;
  bool applied = false;              // the local account now agrees with the record
  bool password_replaced = false;    // a present account's password was replaced
  bool local_deletion_newer = false; // deregistered at or after R; nothing written
  // Of an account that was present here: the record's points balance was newer, a
  // transfer total of it larger, and was stored.
  bool balance_taken = false;
  bool totals_raised = false;
};

// Errors: InvalidAccountInput (a name validate_user_name refuses in the live two-byte
// mode, no password, a counter above 2^63 - 1), InvalidPassword (an empty password, a
// control character, more than 1024 bytes), those of the application secret,
// AuthRevisionClockExhausted, InvalidStoredAccount (a stored id that is not 16 bytes, an
// unknown credential encoding or password kind, no sealed password, a level above 5 in
// the local record answered), InvalidCiphertext (a sealed password that does not open),
// InvalidSchema (a negative stored counter), PointInitialization, Storage (a record
// level outside 0 to 5 among them), and those of apply_linked_account_extras, whose
// steps run in the merge's transaction. With `with_provenance` clear, a written row takes
// empty provenance texts and a creation time of 0, and an update keeps the stored ones.
[[nodiscard]] std::expected<LinkedAccountMerge, AccountStoreError>
merge_linked_account(const Database& db, LinkedAccountRecord record, bool with_provenance,
                     const LinkedAccountExtras& extras);

} // namespace kestrum
