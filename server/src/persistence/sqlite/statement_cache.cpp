/*
 * Keeps recency purely by position: a lookup removes the matching entry from the vector, and the
 * lent handle's destructor resets the statement and appends it at the back.
 */
#include "persistence/sqlite/statement_cache.hpp"

#include <algorithm>
#include <utility>

namespace kestrum {

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), sql_(std::move(other.sql_)),
      statement_(std::move(other.statement_)) {
  // Moving from an optional leaves it engaged, so the source is emptied explicitly.
  other.statement_.reset();
}

CachedStatement::~CachedStatement() {
  if (cache_ == nullptr || !statement_) {
    return;
  }
  statement_->reset();
  cache_->give_back(std::move(sql_), std::move(*statement_));
}

std::expected<CachedStatement, SqliteError>
StatementCache::prepare(Connection& connection, std::string_view sql) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [sql](const Entry& entry) { return entry.sql == sql; });
  if (found != entries_.end()) {
    // Moved out first, because the erase shifts later entries down over this slot.
    Entry entry = std::move(*found);
    entries_.erase(found);
    return CachedStatement(this, std::move(entry.sql), std::move(entry.statement));
  }
  auto statement = connection.prepare(sql);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  return CachedStatement(this, std::string(sql), std::move(*statement));
}

void StatementCache::give_back(std::string sql, Statement statement) noexcept {
  // A duplicate coming back does not renew the kept entry's place in the order.
  const bool kept = std::any_of(entries_.begin(), entries_.end(),
                                [&sql](const Entry& entry) { return entry.sql == sql; });
  if (kept || capacity_ == 0) {
    return; // `statement` is finalised here
  }
  entries_.push_back(Entry{std::move(sql), std::move(statement)});
  // One append exceeds the limit by at most one, so one erase suffices: at capacity 2, [A, B] plus
  // C becomes [B, C].
  if (entries_.size() > capacity_) {
    entries_.erase(entries_.begin());
  }
}

} // namespace kestrum
