#pragma once

// Account mutations: the small writes that commands, login, the session registry, the
// administration API and the recovery flows make to a registered account: the friend
// mark, the persisted cloak and muzzle flags and user modes with the wallop preference,
// the level, the last address and last-seen time, the transfer counters, the recovery
// address and a pending password reissue.
//
// "Registered" means a `registration_presence` row with `present` = 1; an account that is
// not registered is `AccountNotFound` unless a function says otherwise.
//
// Every function opens its own connection on `db` and blocks the calling thread
// (asynchronous callers use the blocking-work pool); all are safe to call from several
// threads at once. Argument checks come first and leave the database untouched. A write
// of more than one statement runs in one "BEGIN IMMEDIATE" transaction and either
// commits whole or rolls back whole.
//
// The writes that change what a user may do (cloak, muzzle, level, user modes) hold the
// database's authentication revision clock (`begin_auth_revision`) from before their
// connection is opened until their write has ended, so they are serialised with each
// other and with password writes in this process, and each moves the clock on by two,
// also when it fails after taking it. `AuthRevisionClockExhausted` means the clock could
// not be taken and nothing was written.
//
// The persisted flag word `user_link_sync.state_bits` (never negative):
//   0x1         muzzled                       (swap_muzzle_flag)
//   0x8         cloaked                       (set_cloak_flag)
//   0x3ff7fff6  a session's user mode bits,   (set_user_modes)
//               among them 0x4 announcements off and 0x4000 wallops off
//   0x80000 and bits 30 to 62 are carried over unchanged by every write here.
// Each write changes only its own bits inside the statement, so a cloak, a muzzle and a
// mode change never undo each other. A cloak, a muzzle and a level move the account's
// version (account_version.hpp); the user modes a login saves do not.
//
// Errors (AccountStoreError): those of `Database::open_connection` and `begin_auth_revision`,
// `Storage` for any failing statement (nothing of the operation remains), and the kinds
// each function names.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/network_address.hpp"
#include "core/user_level.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// The bits of `state_bits` that each write owns. The user modes keep the bits of their
// categories (protocol::ALL_USER_MODE_BITS, protocol/users/user_mode.hpp).
inline constexpr std::uint64_t kMuzzledStateBit = 0x1;
inline constexpr std::uint64_t kCloakedStateBit = 0x8;

// The user name of the present registered account `id`; none when no present account
// has it. One statement on a connection of its own.
[[nodiscard]] std::expected<std::optional<std::string>, AccountStoreError>
load_registered_username(const Database& db, const AccountId& id);

// Marks (`add`) or unmarks the registered account as a friend. True when the mark
// changed, false when it already was (or was not) set.
[[nodiscard]] std::expected<bool, AccountStoreError>
set_friend_account(const Database& db, const AccountId& id, bool add);

// Sets or clears the cloak flag, keeping every other bit. AccountNotFound when the
// account is not registered or has no link-sync row. Takes the clock.
[[nodiscard]] std::expected<void, AccountStoreError>
set_cloak_flag(const Database& db, const AccountId& id, bool cloaked);

// Sets the muzzle flag to `now_muzzled` only while it is still `expected`, keeping every
// other bit. True when it changed; false (not an error) when the stored flag was not the
// expected one or the account is not registered. Takes the clock.
[[nodiscard]] std::expected<bool, AccountStoreError>
swap_muzzle_flag(const Database& db, const AccountId& id, bool expected, bool now_muzzled);

// Records where and when the registered account was last seen. An IPv4 address, or an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d), replaces `last_ipv4` (first octet in the
// lowest byte: ::ffff:10.0.0.1 is 16777226); any other IPv6 address replaces `last_ipv6`
// with its RFC 5952 text. The other family's stored value is kept, and `last_seen` never
// goes back in time. Errors: InvalidSchema for `last_seen` above 2^63 - 1 (checked first)
// and for an account without a link-sync row; AccountNotFound.
[[nodiscard]] std::expected<void, AccountStoreError> record_last_address(const Database& db,
                                                                         const AccountId& id,
                                                                         const IpAddress& address,
                                                                         std::uint64_t last_seen);

// Changes the level from `expected` to `new_level` and records `actor` as who set it,
// only while the stored level is still `expected`. Errors: InvalidAccountInput for an
// actor that is empty, is not UTF-8 or holds a control character (below U+0020 or
// U+007F..U+009F), checked before the clock is taken; AccountNotFound when the account
// is not registered or its level is no longer `expected` (nothing is written). Takes the
// clock.
[[nodiscard]] std::expected<void, AccountStoreError>
change_user_level(const Database& db, const AccountId& id, UserLevel expected, UserLevel new_level,
                  std::string_view actor);

// Replaces all user mode bits by `mode_bits` (muzzle, cloak, 0x80000 and bits 30 to 62
// are kept) and stores the wallop preference. Errors: InvalidStoredAccount for mode bits
// outside protocol::ALL_USER_MODE_BITS (checked before the clock is taken) and for a negative
// stored word; AccountNotFound. Takes the clock.
[[nodiscard]] std::expected<void, AccountStoreError> set_user_modes(const Database& db,
                                                                    const AccountId& id,
                                                                    std::uint64_t mode_bits,
                                                                    bool wallop_hidden);

// Stores the transfer counters, registered or not. InvalidStoredAccount for a value above
// 2^63 - 1 (checked first) and when the account has no link-sync row.
[[nodiscard]] std::expected<void, AccountStoreError> set_transfer_counts(const Database& db,
                                                                         const AccountId& id,
                                                                         std::uint64_t downloads,
                                                                         std::uint64_t uploads);

// The transfer counts of one user, by nick (record_transfer_counts).
struct TransferCountItem {
  std::string nick;
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
};

// Raises the stored transfer counters of each item's registered account (the account
// whose name key is the nick's Unicode lower-case form) to the given figures: each
// counter becomes the larger of the stored and the given value. A given value above
// 2^63 - 1 counts as 2^63 - 1 rather than failing the call, since one peer's
// out-of-range figure would otherwise lose the whole list. A nick that names no
// registered account changes nothing. All items in one transaction.
[[nodiscard]] std::expected<void, AccountStoreError>
record_transfer_counts(const Database& db, std::span<const TransferCountItem> items);

// Stores the recovery mail address of the registered account and drops its pending
// password reissue. The address is not inspected here: one the table refuses (not 3 to
// 254 characters, or holding CR, LF or NUL) fails as Storage and nothing is written.
[[nodiscard]] std::expected<void, AccountStoreError>
set_recovery_address(const Database& db, const AccountId& id, std::string_view address,
                     std::string_view updated_by);

// Removes the recovery address and the pending password reissue, registered or not;
// missing rows are no error.
[[nodiscard]] std::expected<void, AccountStoreError> clear_recovery_address(const Database& db,
                                                                            const AccountId& id);

// Brings the recovery address of the account to `address`, writing only what differs:
// the same address byte for byte (or none where none is stored) is false and writes
// nothing, so a pending reissue stays; a new address is stored by `updated_by` and an
// absent one removes the stored one, both through the writes above (which also drop a
// pending reissue), and answer true. Errors are those writes' and the read's.
[[nodiscard]] std::expected<bool, AccountStoreError>
update_recovery_address(const Database& db, const AccountId& id,
                        const std::optional<std::string>& address, std::string_view updated_by);

enum class ReissueOutcome : std::uint8_t { Stored, AddressMismatch };

// Stores (or replaces) the pending password reissue of the account, only while its
// recovery address is still `expected_address`, byte for byte (letter case counts).
// AddressMismatch, with nothing written, when there is no address or another one. A
// reissue the table refuses (`expires_at` not after `issued_at`) fails as Storage.
[[nodiscard]] std::expected<ReissueOutcome, AccountStoreError>
store_password_reissue(const Database& db, const AccountId& id, std::string_view expected_address,
                       std::string_view temporary_hash, std::int64_t issued_at,
                       std::int64_t expires_at, std::string_view issued_by);

} // namespace kestrum
