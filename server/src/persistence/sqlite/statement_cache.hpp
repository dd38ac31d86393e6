#pragma once

// StatementCache: the prepared statements of one connection (a share catalogue, a backup
// registry or a leased main database connection), kept by SQL text so that each text is compiled once per
// connection. At most `capacity` (32) statements are kept; returning one more finalises
// the least recently used.
//
// `prepare` lends a statement out of the cache (or prepares it when the text is not
// cached) as a CachedStatement; the statement is not in the cache while it is lent,
// so nothing that happens meanwhile (another prepare, an eviction) can finalise it.
// Dropping the CachedStatement resets the statement (ending any read it had
// open; its bindings stay until the next use binds again) and gives it back as the most
// recently used. Two lends of one text at once each get their own statement; the second
// given back is finalised.
//
// A cache belongs to one connection and is used by one thread at a time, like the
// connection. A CachedStatement must not outlive its cache, and the cache must be
// cleared (or destroyed) before its connection is closed.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

class StatementCache;

class CachedStatement {
public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  [[nodiscard]] Statement& operator*() noexcept { return *statement_; }
  [[nodiscard]] Statement* operator->() noexcept { return &*statement_; }

private:
  friend class StatementCache;
  CachedStatement(StatementCache* cache, std::string sql, Statement statement) noexcept
      : cache_(cache), sql_(std::move(sql)), statement_(std::move(statement)) {}

  StatementCache* cache_;
  std::string sql_;
  std::optional<Statement> statement_;
};

class StatementCache {
public:
  static constexpr std::size_t kDefaultCapacity = 32;

  explicit StatementCache(std::size_t capacity = kDefaultCapacity) noexcept
      : capacity_(capacity) {}
  StatementCache(StatementCache&&) noexcept = default;
  StatementCache& operator=(StatementCache&&) noexcept = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement for `sql` (exactly one statement), from the cache or newly prepared
  // on `connection`; a prepare failure is SQLite's.
  [[nodiscard]] std::expected<CachedStatement, SqliteError> prepare(Connection& connection,
                                                                         std::string_view sql);

  // Statements currently kept (lent ones not counted).
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  // Finalises every kept statement.
  void clear() noexcept { entries_.clear(); }

private:
  friend class CachedStatement;
  void give_back(std::string sql, Statement statement) noexcept;

  struct Entry {
    std::string sql;
    Statement statement;
  };
  std::vector<Entry> entries_; // least recently used first
  std::size_t capacity_;
};

} // namespace kestrum
