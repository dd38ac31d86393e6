#pragma once

// Statement groups and small conversions that the account operations share. The
// statements run on the caller's connection, normally inside its write transaction;
// none opens a connection or a transaction of its own, so on any error the caller rolls
// back and nothing of a half-done group stays. User ids are the 16 bytes of `users.id`,
// bound as BLOBs. The conversions are pure and thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// Stores the sealed link credential of `user_id` with its encoding ("rozuzudo_encoded"
// when the flag is set, else "raw") and who set it, moves `last_seen` strictly forward
// (the later of now and last_seen + 1, so two changes within one second still differ)
// and the account's version (account_version.hpp; with `claim`, as a claim of a cleared
// password). InvalidSchema unless exactly one `user_link_sync` row changed.
[[nodiscard]] std::expected<void, AccountStoreError>
update_link_sync_credential(Connection& connection, std::string_view user_id,
                            std::string_view ciphertext, bool rozuzudo_encoded,
                            std::string_view setter, bool claim = false);

// Marks the account present again and clears its deletion stamp. Row counts are not
// checked; a failure is Storage.
[[nodiscard]] std::expected<void, AccountStoreError>
restore_registration_presence(Connection& connection, std::string_view user_id);

// Resets the rows of an existing account that is being created, imported or synced
// anew, stopping at the first failure: password kind "normal", enabled, created now by
// `creator`; Wallop preference "visible"; link-sync counters, addresses and state bits
// cleared and created now by `creator`; its friend mark, pending password reissue,
// recovery address, online rate and point account deleted, its version moved and its
// registration time now (account_version.hpp); then a fresh point account
// with the initial grant, dated the epoch when `epoch_stamped_points` (an account built
// from another server's data) and now otherwise. The password hash is the caller's.
// Errors: InvalidStoredAccount when a `users`, `user_state` or `user_link_sync` row is
// missing; PointInitialization when the point account cannot be created; Storage.
[[nodiscard]] std::expected<void, AccountStoreError>
reset_account_for_reuse(Connection& connection, std::string_view user_id, std::string_view creator,
                        bool epoch_stamped_points);

// The rows of a new account, as every way of creating one (registration, the import, a
// linked server's dump or record) writes them. Times are Unix seconds; an absent one is
// the current time when its statement runs.
struct NewAccountRows {
  std::string_view user_id{}; // the 16 bytes of `users.id`
  std::string_view username{};
  std::string_view username_key{};
  std::string_view password_hash{};
  std::int64_t level = 1;
  std::optional<std::int64_t> created_at{};
  std::optional<std::int64_t> updated_at{};
  std::string_view created_by{};
  std::string_view wallop_preference = "visible";
  // The link-sync row.
  std::string_view sealed_password{};
  std::string_view credential_encoding = "rozuzudo_encoded";
  LinkSyncCounters counters{};
  bool last_seen_at_least_now = false; // stores the later of `counters.last_seen` and now
  std::optional<std::int64_t> link_created{};
  std::string_view link_created_by{};
  std::string_view last_set_by{};
  // The account's version and registration time (account_version.hpp): none, now; a
  // copy from another server keeps its own, and whether it was a claim.
  std::optional<std::int64_t> changed_at{};
  std::int64_t claimed_at = 0;
  std::optional<std::int64_t> registered_at{};
  // None: the initial grant, dated the epoch when `epoch_stamped_points`, else now.
  std::optional<std::int64_t> point_balance{};
  bool epoch_stamped_points = false;
};

// Inserts the account's `users`, `user_state`, `user_link_sync` and
// `registration_presence` rows and its point account, in that order, stopping at the
// first failure. The password kind is "normal", the account enabled, the name key of
// version 1. Errors: PointInitialization when the initial grant cannot be made; Storage.
[[nodiscard]] std::expected<void, AccountStoreError>
insert_account_rows(Connection& connection, const NewAccountRows& rows);

// Runs one write on the caller's connection and requires it to change exactly one row:
// `missing` when it changed none or more. A failure to run is Storage.
template <class... Params>
[[nodiscard]] std::expected<void, AccountStoreError>
update_one_row(Connection& connection, std::string_view sql, AccountStoreError::Kind missing,
               const Params&... params) {
  auto changed = execute_counted(connection, sql, params...);
  if (!changed) {
    return std::unexpected(std::move(changed.error()));
  }
  if (*changed != 1) {
    return store_failure(missing);
  }
  return {};
}

// "normal" is valid; "generated" is valid unless `refuse_generated`; any other text
// (letter case counts) is InvalidStoredAccount.
[[nodiscard]] std::expected<void, AccountStoreError> validate_password_kind(std::string_view kind,
                                                                            bool refuse_generated);

// The last second of the year 9999.
inline constexpr std::uint64_t kLastFormattableUnixSecond = 253402300799;

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; none for 0 and for values past the year 9999.
[[nodiscard]] std::optional<std::string> format_unix_seconds_utc(std::uint64_t seconds);

// The last addresses of an account (as `convert_stored_last_addresses`,
// persistence/sqlite/account_rows.hpp, gives them) for display: "IPv4 / IPv6" when both are
// present, else the one present, else none.
[[nodiscard]] std::optional<std::string> last_addresses_text(const std::optional<std::string>& ipv4,
                                                             const std::optional<std::string>& ipv6);

} // namespace kestrum
