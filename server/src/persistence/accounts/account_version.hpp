#pragma once

// The version of a registered account: `user_link_sync.changed_at`, the Unix
// milliseconds of its last change, which linked servers compare to choose between two
// copies of one account (persistence/links/linked_account_merge.hpp: the copy changed
// last wins). The changes that move it: creation, a password set, cleared or claimed,
// the level, the muzzle, the cloak, deletion. A login (its visit, its address, the user
// modes it saves) and the transfer counters do not: they are facts of a session, not
// choices that may undo a change made on another server.
//
// Every write that changes an account sets it with KESTRUM_NEXT_ACCOUNT_VERSION_SQL, in the
// statement that makes the change: now, or one past the stored version when the clock
// reads it no later, so two changes on one server are always ordered. A claim of a
// cleared password instead takes the cleared version plus one and records when it was
// claimed (KESTRUM_CLAIMED_ACCOUNT_VERSION_SQL): two claims of one cleared password then carry one
// version, and the earlier claim wins (the merge's tie rule).
//
// `user_link_sync.registered_at`, the Unix milliseconds of the account's registration,
// tells two registrations of one name apart (made apart on two servers, even in one
// second): set when an account is created or registered anew, and carried over links
// with the account.

#include <cstdint>

// Now in Unix milliseconds, as SQLite reads its clock.
#define KESTRUM_NOW_MILLIS_SQL "CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER)"
// The assignments of a `user_link_sync` update that changes the account.
#define KESTRUM_NEXT_ACCOUNT_VERSION_SQL                                                           \
  "changed_at = MAX(" KESTRUM_NOW_MILLIS_SQL ", changed_at + 1), claimed_at = 0"
// The assignments of the update that claims a cleared password.
#define KESTRUM_CLAIMED_ACCOUNT_VERSION_SQL                                                        \
  "changed_at = changed_at + 1, claimed_at = " KESTRUM_NOW_MILLIS_SQL

namespace kestrum {

// The version a copy from a server that sends none is taken to have: its last-seen time,
// which moved with its changes there, in milliseconds.
[[nodiscard]] constexpr std::uint64_t version_of_last_seen(std::uint64_t last_seen) noexcept {
  constexpr std::uint64_t kLargest = 9223372036854775ULL; // * 1000 stays below 2^63
  return (last_seen < kLargest ? last_seen : kLargest) * 1000;
}

} // namespace kestrum
