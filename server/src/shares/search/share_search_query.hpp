#pragma once

// One page of a search, read from the share catalogue with the statement of
// share_search_sql.hpp on a pooled reader connection.
//
// build_share_search_query takes a reader (its failure is returned as it is), builds the
// statement for `conditions` (already split into words; `plan` says whether the word
// index narrows them, the same rows either way), prepares it through the
// connection's statement cache ("prepare-search", fallback class schema), binds and
// starts it ("query-search-rows") and reads every row ("read-search-rows"). The page
// holds the rows in created_sequence order and, when it is not empty, the last row's
// created_sequence as the next cursor. The caller passes the watermark it took once at
// the start of the search, so later pages never see rows added since.
//
// A failure that belongs to this one search does not mark the catalogue unhealthy: a
// value that cannot be bound (the convert-search-* steps) and SQLite's SQLITE_ERROR,
// SQLITE_TOOBIG and SQLITE_RANGE results end only this search. Every other failure (a
// full disk, I/O, corruption, ...) is recorded in the catalogue's health like any other
// failed read. Blocking (SQLite); any thread, any number at a time.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "protocol/shares/search_query.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/catalogue/share_query_rows.hpp"
#include "shares/catalogue/share_storage.hpp"
#include "shares/search/share_search_sql.hpp"

namespace kestrum {

[[nodiscard]] std::expected<ShareSearchPage, ShareError>
build_share_search_query(const ShareStorage& storage, std::string_view owner_key,
                         const std::vector<protocol::SearchClause>& conditions,
                         std::uint64_t cursor, std::uint64_t watermark, std::uint64_t limit,
                         ShareSearchPlan plan = ShareSearchPlan::WordIndex);

} // namespace kestrum
