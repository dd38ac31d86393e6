#pragma once

// The registered-user rows of a linked server's sync dump (link message 8026), and
// their preparation for the account store: every check and the seal of each row, made
// before any lock or transaction is taken (link_sync_dump.hpp writes what this prepares).
//
// Preparing one row, in this order (the first step that discards the row ends it):
//   1. the name must pass validate_user_name in the mode given (the process-wide
//      two-byte switch at the time of the dump); otherwise the row is invalid;
//   2. a row whose password is not link-encoded ends the whole dump with
//      InvalidAccountInput (the store keeps only link-form credentials);
//   3. the password must be UTF-8 of 1 to 1024 bytes without a character below U+0020
//      or from U+007F to U+009F; otherwise the row is invalid;
//   4. every counter must fit a signed 64-bit integer; otherwise InvalidAccountInput;
//   5. the password's bytes are sealed (seal_secret), whose failure ends the dump; the
//      row's hash is kPendingPasswordHash. The sealed copy holds the legacy form a hash
//      would cover, so the account's first accepted login compares with it and makes the
//      hash then (persistence/accounts/password_verification.hpp): a dump of many
//      accounts runs no Argon2id.
// The received password is wiped whatever the outcome. The rows of one dump are then
// gathered in their order: a later row whose name key (Unicode lower-case fold) a
// prepared row has already replaces that one in place and counts as a duplicate; the
// invalid rows' names are reported, and their keys (less those a prepared row has)
// become the protected keys, whose present accounts the dump must not mark absent.
// Two lines may be written while gathering, before anything is stored:
//   "KESTRUM_SERVER_LINK_SYNC_DISCARDED code=8026 action=invalid-row count=<n>
//    names=<names joined by ',', a space in a name written \x20>"
//   "KESTRUM_SERVER_LINK_SYNC_DISCARDED code=8026 action=duplicate-row count=<n>"
//
// The preparation can spread its rows over several threads (LinkSyncWorkers); the
// outcome, the lines and the first error (by row order) are the same as a preparation on
// one thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// One decoded 8026 row, as the account store reads it.
struct LinkRegisteredUserRow {
  std::optional<std::int64_t> point_balance{}; // when the peer's dialect carries one
  std::int64_t level = 1;                      // 0..5 (the decoder's clamp)
  std::string username{};                      // as received
  std::string password{};                      // the link-encoded credential (a secret)
  std::string created_by{};                    // full rows only
  std::string last_set_by{};                   // full rows only
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
  std::uint64_t last_ipv4 = 0;
  std::uint64_t last_seen = 0; // Unix seconds
  std::uint64_t state_bits = 0;
  std::uint64_t created = 0; // Unix seconds; full rows only
  bool password_link_encoded = true;
  // The long row form, which carries `created`, `created_by` and `last_set_by`.
  bool full_row = false;
};

// A row ready to be written; its sealed password is wiped when it goes. Move-only.
struct PreparedLinkUser {
  std::optional<std::int64_t> point_balance;
  std::int64_t level = 1;
  std::string username;
  std::string key; // the name's Unicode lower-case fold
  std::string password_hash; // kPendingPasswordHash
  std::string sealed_password;
  std::string created_by;
  std::string last_set_by;
  LinkSyncCounters counters;
  std::int64_t created = 0;
  bool full_row = false;

  PreparedLinkUser() = default;
  PreparedLinkUser(PreparedLinkUser&&) noexcept = default;
  PreparedLinkUser& operator=(PreparedLinkUser&&) noexcept = default;
  PreparedLinkUser(const PreparedLinkUser&) = delete;
  PreparedLinkUser& operator=(const PreparedLinkUser&) = delete;
  ~PreparedLinkUser();
};

// What the preparation of the users section gives the store.
struct PreparedLinkUsers {
  std::vector<PreparedLinkUser> rows; // in dump order, one per key
  std::vector<std::string> protected_keys;
};

// When a dump must give up: a point on the monotonic clock, and the clock read (tests
// put their own; one that helpers use must be thread-safe). The deadline has passed
// when the clock reads it or later.
struct LinkSyncDeadline {
  std::chrono::steady_clock::time_point at{};
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;

  [[nodiscard]] bool passed() const { return now() >= at; }
};

// Further threads for the preparation: `post` runs a job on another thread and answers
// false when it cannot (the job is then dropped); at most `helpers` jobs are posted, so
// at most helpers + 1 rows (the calling thread's included) are prepared at once. A job
// may start late, even after the preparation has returned: it then does nothing.
struct LinkSyncWorkers {
  std::size_t helpers = 0;
  std::function<bool(std::move_only_function<void()>)> post{};
};

// Prepares `rows` with `cipher` as described above, checking `deadline` before each
// row (SyncDeadlineExceeded). Every row's password is wiped on return, on every path.
// Errors end the preparation without a line: SyncDeadlineExceeded, InvalidAccountInput,
// and those of sealing.
[[nodiscard]] std::expected<PreparedLinkUsers, AccountStoreError>
prepare_link_sync_users(const ApplicationCipher& cipher, std::vector<LinkRegisteredUserRow> rows,
                        bool two_byte_names, const LinkSyncDeadline& deadline,
                        const LinkSyncWorkers& workers = {});

} // namespace kestrum
