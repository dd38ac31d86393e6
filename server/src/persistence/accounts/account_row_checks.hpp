#pragma once

// Stored account row checks: the checks and conversions applied to every account row of
// the two reads that return many accounts at once, the link-sync credential rows of
// present accounts and the administration's registered-user page. The first row that
// fails ends the read with its error and no rows are returned.
//
// Errors (AccountStoreError): InvalidStoredAccount for values that cannot be right (an
// id that is not 16 bytes, an unknown credential encoding or password kind, a level
// outside 0..5, a missing counter), InvalidSchema for negative counters and times,
// InvalidCiphertext for a sealed credential that does not open, and Storage for a row
// that does not read (persistence/sqlite/account_rows.hpp).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// A present account with its link-sync data, validated.
struct LinkSyncAccount {
  AccountId id{};
  std::string username;
  std::optional<std::string> password_ciphertext;
  bool rozuzudo_encoded = false; // the credential is held in the legacy encoded form
  std::uint8_t level = 0;        // 0 to 5
  LinkSyncCounters counters;     // none negative
  std::uint64_t created = 0;
  std::string created_by;
  std::string last_set_by;
  std::uint64_t changed_at = 0; // the version (persistence/accounts/account_version.hpp)
  std::uint64_t claimed_at = 0; // when its password was claimed; 0: not a claim
  std::uint64_t registered_at = 0; // Unix milliseconds; 0: not known

  friend bool operator==(const LinkSyncAccount&, const LinkSyncAccount&) = default;
};

// One link-sync row checked in this order: the id is 16 bytes; the credential encoding
// is "raw" or "rozuzudo_encoded"; the password kind is "normal", or "generated" with
// "raw" only; the level is 0..5 (all InvalidStoredAccount); downloads, uploads, last
// IPv4, last seen, state bits, creation time, version, claim and registration times are
// not negative (InvalidSchema).
[[nodiscard]] std::expected<LinkSyncAccount, AccountStoreError>
validate_link_sync_account(LinkSyncAccountRow row);

// Steps the prepared link-sync statement (kLinkSyncAccountListing or
// kLinkSyncAccountById) to its end, reading and checking each row as it is collected.
[[nodiscard]] std::expected<std::vector<LinkSyncAccount>, AccountStoreError>
validate_link_sync_credential_rows(Statement& statement);

// Opens a sealed value with the application cipher: the plaintext, or any error when it
// does not open.
using OpenSealedValue =
    std::function<std::expected<std::string, AccountStoreError>(std::string_view sealed)>;

// What the page needs to recognise legacy accounts whose password is empty: the
// application cipher and the legacy encoding of the empty password.
struct EmptyLegacyPasswordCheck {
  OpenSealedValue open;
  std::string empty_password_encoding;
};

// Where the rows of a page stand: in the default order (no sort key) each row's cursor
// is its user-name key, a NUL and its hexadecimal id; with a sort key it is the row's
// 1-based position in the whole result, counted from the page's offset.
struct RegisteredUserPagePosition {
  std::optional<std::int64_t> sorted_offset; // none: the default order

  friend bool operator==(const RegisteredUserPagePosition&,
                         const RegisteredUserPagePosition&) = default;
};

// One validated row of the administration's registered-user page.
struct RegisteredUserPageRow {
  AccountId id{};
  std::string id_text; // lower-case, hyphenated 8-4-4-4-12
  std::string username_key;
  std::string username;
  std::uint8_t level = 0;
  std::optional<std::int64_t> point_balance;
  bool friend_account = false;
  std::optional<std::string> last_ipv4; // dotted quad
  std::optional<std::string> last_ipv6;
  std::optional<std::string> last_seen_utc; // "YYYY-MM-DDTHH:MM:SSZ"; none when never
  std::uint64_t state_bits = 0;
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
  std::optional<double> online_rate;
  bool empty_legacy_password = false;
  std::string cursor;

  friend bool operator==(const RegisteredUserPageRow&, const RegisteredUserPageRow&) = default;
};

// True when a row of the page holds a sealed legacy credential, so the page read must
// obtain the application cipher before it validates the rows.
[[nodiscard]] bool page_needs_application_cipher(const std::vector<RegisteredUserListRow>& rows);

// Validates and converts a page, row by row, with these checks in order:
//   1. with `legacy` given, a "rozuzudo_encoded" row with a sealed credential: the value
//      must be at least 12 bytes and open, else InvalidCiphertext; the row is marked when
//      the opened text equals the legacy encoding of the empty password (the opened text
//      is wiped at once and never leaves this function). Otherwise the mark is clear;
//   2. the id is 16 bytes, else InvalidStoredAccount;
//   3. absent state bits are 0; negative ones InvalidSchema;
//   4. the id text and the cursor are formed;
//   5. the level is 0..5, else InvalidStoredAccount;
//   6. the last addresses as convert_stored_last_addresses gives them;
//   7. the last-seen time must be present (InvalidStoredAccount) and is shown for 1 up
//      to the end of the year 9999;
//   8. downloads and uploads must be present (InvalidStoredAccount) and not negative
//      (InvalidSchema).
// With a sort key, a negative offset counts as 0: the listing skips nothing then, and
// a negative position would send the next request back to the same page.
[[nodiscard]] std::expected<std::vector<RegisteredUserPageRow>, AccountStoreError>
validate_registered_user_rows(std::vector<RegisteredUserListRow> rows,
                              RegisteredUserPagePosition position,
                              const EmptyLegacyPasswordCheck* legacy);

// A counter of a `user_link_sync` row that the read outer-joins (downloads, uploads,
// state bits): absent, for an account without the row, is InvalidStoredAccount;
// negative is InvalidSchema.
[[nodiscard]] std::expected<std::uint64_t, AccountStoreError>
stored_link_sync_counter(std::optional<std::int64_t> value);

// The lower-case hyphenated text of a 16-byte id ("00112233-4455-6677-8899-aabbccddeeff").
[[nodiscard]] std::string hyphenated_id_text(const AccountId& id);

} // namespace kestrum
