#pragma once

// What a management list request asks for, once checked, and what a list computation
// answers.
//
// The checked request is what a backend list operation is given: of the resumed
// cursor's context it keeps the dataset token and the next position, the rest of the
// context being equal to the request's own fields once checked.
//
// validate_list_query checks a list query for one of the five lists ("online",
// "registered", "links", "bans", "channels"), the first failing check deciding:
//   1. limit: 200 when absent; 100, 200 or 500, else InvalidLimit;
//   2. filter: trimmed of Unicode white space, empty counts as absent; more than 128
//      bytes InvalidFilter; on a list other than "online" and "registered"
//      FilterNotSupported;
//   3. local and remote: true when absent; either false on a list other than "online"
//      FilterNotSupported;
//   4. sort: `direction` without `sort`, a sort on a list without sort keys, a key not
//      among the list's (compared exactly), or a direction other than "asc" and "desc"
//      InvalidSort; ascending when `direction` is absent;
//   5. cursor: resolved by the store (InvalidCursor, ExpiredCursor); a context of
//      another list CrossRouteCursor; of another limit, filter, sort, local or remote
//      CursorContextMismatch.
//
// join_distinct_texts merges the texts of a user's terminals into one: the pieces of
// `existing` split at "," (empty pieces dropped), then each further value unless an
// equal piece is already kept, joined with ",". Pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/management/list_cursor_store.hpp"
#include "documents/admin_api/query_documents.hpp"

namespace kestrum {

using ManagementListQuery = admin_api::ListPageQuery;

// A checked list request, as a backend list operation is given it.
struct ListComputation {
  // The resumed context's dataset token and next position.
  std::optional<std::pair<std::string, std::string>> resumed;
  std::optional<std::string> filter;
  std::optional<ListSort> sort;
  bool local = true;
  bool remote = true;
  std::uint16_t limit = 200;
};

// The sort keys of a list; empty for a list without sorting.
[[nodiscard]] std::span<const std::string_view> list_sort_keys(std::string_view list_name) noexcept;

[[nodiscard]] std::expected<ListComputation, ListError>
validate_list_query(const ManagementListQuery& query, std::string_view list_name,
                    ListCursorStore& store, const CursorSigningKey& key);

// One page of a list: at most `limit` rows, the rows of the whole list as counted for
// this request, the data's state, and where the next page begins when rows follow.
template <class Row>
struct ListPage {
  std::vector<Row> rows;
  std::uint64_t total_count = 0;
  std::string dataset_token;
  std::optional<std::string> next_position;
};

// Why a list could not be computed: Stale when the resumed position no longer fits the
// data (another dataset token, or a position that does not read); Unavailable when the
// data cannot be read.
enum class ListFailure : std::uint8_t { Stale = 1, Unavailable = 2 };

template <class Row>
using ListResult = std::expected<ListPage<Row>, ListFailure>;

[[nodiscard]] std::string join_distinct_texts(std::optional<std::string_view> existing,
                                              std::span<const std::string_view> values);

} // namespace kestrum
