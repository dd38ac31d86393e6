#pragma once

// The administration's listing of registered users: pages searched by a part of the user
// name and sorted by address, online rate, level, last visit, points, transfer counters
// or name.
//
// Two kinds of page cursor:
//   - in the default order (direction Unsorted), the user-name key of the last row seen,
//     a NUL and its upper-case hexadecimal id: the page starts right after that row, so
//     paging stays exact while rows are added or removed;
//   - with a sort key, a signed decimal count of rows to skip (a negative one skips
//     nothing).
// A page holds up to `page_size` + 1 rows (the extra one tells the caller that more
// follow; 0 means all), each with the cursor that continues after it, the read revision
// token "users:<n>" and the number of registered users whose key matches the search.
//
// Rows with equal sort values follow the name key order. One connection, one read
// snapshot ("BEGIN DEFERRED"), three statements (a sorted page's accounts are chosen
// before their whole rows are read); the online
// rate is computed inside SQLite by kestrum_online_rate (persistence/accounts/online_rate.hpp)
// with the current time and the stored window. Nothing is written. Blocks: run it on the
// blocking-work pool. Thread-safe.
//
// Errors (AccountStoreError): InvalidSchema for a request the listing cannot serve (a
// sort key not in the table, compared exactly in lower case; an offset cursor that is
// not a whole number; a keyset cursor without NUL) and for a negative total; Storage;
// the row checks' errors (persistence/accounts/account_row_checks.hpp); the application cipher's,
// which is only obtained when a row holds a sealed legacy credential.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "persistence/accounts/account_row_checks.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

enum class ListingDirection : std::uint8_t { Ascending = 0, Descending = 1, Unsorted = 2 };

struct RegisteredUserListRequest {
  std::optional<std::string> cursor;
  std::uint16_t page_size = 0; // 0: no limit
  std::optional<std::string> search;
  // "ip", "rate", "level", "visit", "points", "uploads", "username" or "downloads";
  // ignored while Unsorted.
  std::string sort_key;
  ListingDirection direction = ListingDirection::Unsorted;
};

struct RegisteredUserPage {
  std::vector<RegisteredUserPageRow> rows;
  std::string revision_token; // "users:" and the decimal revision
  std::uint64_t total = 0;
};

[[nodiscard]] std::expected<RegisteredUserPage, AccountStoreError>
list_registered_users(const Database& db, const RegisteredUserListRequest& request);

} // namespace kestrum
