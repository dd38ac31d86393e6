#include "shares/search/share_search_query.hpp"

#include <algorithm>

#include <sqlite3.h>

#include "shares/catalogue/share_reader_queries.hpp"
#include "shares/catalogue/share_sql.hpp"
#include "shares/search/share_search_sql.hpp"

namespace kestrum {
namespace {

using Class = ShareStorageFailureClass;

// The most rows a page reserves room for up front (about 2.4 MB of rows).
constexpr std::uint64_t kSearchPageReserveCap = 16384;

struct SearchReadFailure {
  ShareStepFailure failure;
  bool recorded = true;
};

// SQLite results that a statement of one search can earn by its own shape (too many
// terms, a pattern too long, a value out of range) say nothing about the catalogue.
bool search_local_sqlite_failure(const SqliteError& error) noexcept {
  if (error.kind != SqliteError::Kind::Sqlite) {
    return false;
  }
  const int primary = error.code & 0xFF;
  return primary == SQLITE_ERROR || primary == SQLITE_TOOBIG || primary == SQLITE_RANGE;
}

std::unexpected<SearchReadFailure> sqlite_search_failure(std::string_view step,
                                                         const SqliteError& error,
                                                         Class fallback = Class::Transaction) {
  return std::unexpected(SearchReadFailure{share_sqlite_failure(step, error, fallback),
                                           !search_local_sqlite_failure(error)});
}

std::expected<void, SqliteError> bind_search_parameter(Statement& statement, int index,
                                                       const ShareSqlParameter& parameter) {
  if (const auto* number = std::get_if<std::int64_t>(&parameter)) {
    return statement.bind_int64(index, *number);
  }
  if (const auto* text = std::get_if<std::string>(&parameter)) {
    return statement.bind_text(index, *text);
  }
  return statement.bind_blob(index, std::get<ShareSqlBlob>(parameter).bytes);
}

std::expected<ShareSearchPage, SearchReadFailure>
run_search_page(ShareConnection& connection, const ShareSearchSql& sql, std::uint64_t limit) {
  auto statement = connection.prepare(sql.text);
  if (!statement) {
    return sqlite_search_failure("prepare-search", statement.error(), Class::Schema);
  }
  int index = 0;
  for (const auto& parameter : sql.parameters) {
    if (auto bound = bind_search_parameter(**statement, ++index, parameter); !bound) {
      return sqlite_search_failure("query-search-rows", bound.error());
    }
  }
  constexpr std::string_view kRead = "read-search-rows";
  ShareSearchPage page;
  // A page asks for what it expects to fill (a worker's later pages are large): no
  // regrowth while it fills; an unfilled reservation costs no resident memory.
  page.rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kSearchPageReserveCap)));
  for (;;) {
    auto stepped = (*statement)->step();
    if (!stepped) {
      // The first step runs the query; a failure there is the query's.
      return sqlite_search_failure(page.rows.empty() ? "query-search-rows" : kRead,
                                   stepped.error());
    }
    if (!*stepped) {
      break;
    }
    auto row = read_share_search_row(**statement, kRead);
    if (!row) {
      return std::unexpected(SearchReadFailure{row.error()});
    }
    page.rows.push_back(std::move(*row));
  }
  if (!page.rows.empty()) {
    page.next_cursor = page.rows.back().created_sequence;
  }
  return page;
}

} // namespace

std::expected<ShareSearchPage, ShareError>
build_share_search_query(const ShareStorage& storage, std::string_view owner_key,
                         const std::vector<protocol::SearchClause>& conditions,
                         std::uint64_t cursor, std::uint64_t watermark, std::uint64_t limit,
                         ShareSearchPlan plan) {
  auto reader = storage.reader();
  if (!reader) {
    return std::unexpected(reader.error());
  }
  const auto sql = build_share_search_sql(owner_key, conditions, cursor, watermark, limit, plan);
  if (!sql) {
    return std::unexpected(ShareError(share_check_failure(sql.error().step)));
  }
  auto page = run_search_page(reader->connection(), *sql, limit);
  if (!page) {
    if (!page.error().recorded) {
      return std::unexpected(ShareError(page.error().failure));
    }
    return std::unexpected(record_share_read_failure(*storage.health(), page.error().failure));
  }
  return std::move(*page);
}

} // namespace kestrum
