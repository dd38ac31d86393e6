#pragma once

// The merge of one registered account that a linked server sent (in its initial sync or
// as a later update) with the local account of the same name key.
//
// The version of an account is its `user_link_sync.changed_at`
// (persistence/accounts/account_version.hpp): R for the record (a record that carries
// none, from a peer of another dialect or an older build, counts its last-seen time in
// milliseconds), S for the stored row. Passwords are compared in the link form (the
// legacy encoding linked servers exchange). The change made last wins, for the whole
// account:
//   - no local account: created from the record (a new random id, a legacy-encoded
//     credential, a point account stamped at the epoch, the record's version),
//     `users.created_at` being the record's creation time, or the time of the merge when
//     it carries none (a summary, or a merge without provenance);
//   - a deregistered one: the deletion is a change with its own version (the version
//     the deletion gave the row): restored under its id, created anew as above, when R
//     is later, else (and at the same millisecond) nothing is written and
//     `local_deletion_newer` is set;
//   - a present one: R > S takes the record whole (password, level, state bits with the
//     muzzle and cloak, counters, version), keeping the stored password when it is the
//     same and replacing it otherwise (`password_replaced`); R < S answers the local
//     record for the peer (the extras are taken when the passwords agree); R = S with
//     the same password, level, muzzle and cloak changes nothing but the extras;
//   - R = S otherwise: two changes made apart in one millisecond, or two claims of one
//     cleared password (a claim carries the cleared version plus one). Each server keeps
//     the same one, chosen from what both see of the pair: the earlier claim (when both
//     are claims), then the one registered first (when both know their registration
//     time), then the lower level, then the password whose link form sorts first, then
//     the lower state bits. The record chosen is taken as a newer one is, the local one
//     chosen is answered as a newer local one is.
// When the two copies are two registrations of the name (both know their registration
// times, to the millisecond or else to the second, and they differ) or carry one version,
// the choice replaces one account with the other, and "KESTRUM_SERVER_LINK_REGISTERED_NAME_CONFLICT user=<name> kept=here|peer"
// says which this server kept. One name is one account across the network.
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
  std::uint64_t version = 0; // Unix milliseconds; 0: not sent (the last-seen time counts)
  std::uint64_t claimed_at = 0; // the version is a claim's, claimed then; 0: not a claim
  std::uint64_t registered_at = 0; // Unix milliseconds of its registration; 0: not sent
};

struct LinkedAccountMerge {
  // The local record when the local account is newer (to be sent back to the peer), or
  // a copy of the received record when it replaced a different password.
  std::optional<LinkedAccountRecord> record;
  std::optional<AccountId> account_id;
  bool applied = false;              // the local account now agrees with the record
  bool changed = false;              // the record was written: the account changed here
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
// empty provenance texts and the record's creation time (0 when it carries none), and an
// update keeps the stored ones but for a creation time the record carries.
[[nodiscard]] std::expected<LinkedAccountMerge, AccountStoreError>
merge_linked_account(const Database& db, LinkedAccountRecord record, bool with_provenance,
                     const LinkedAccountExtras& extras);

} // namespace kestrum
