#pragma once

// One connection to the share catalogue (the scratch SQLite database "shares.sqlite"
// of the run's share directory) and the steps that open and check one.
//
// ShareConnectionTracker counts the catalogue's open connections: a ShareConnection
// counts once from its opening until it is destroyed, and ShareStorage::close
// (share_storage.hpp) marks the tracker closed and waits until the count is zero. Once
// closed, no connection opens any more ("share-storage-closed"). Thread-safe.
//
// A ShareConnection is a reader (opened read-only) or the writer (read-write), never
// created by SQLite (the file must exist), and in SQLite's no-mutex mode: one thread at a
// time uses it, and it can move between threads. It owns its prepared-statement cache
// (statement_cache.hpp, 32 statements); the cache goes before the connection
// closes, and the tracker hears of the close last.
//
// The steps below each record their failure in the catalogue's health before returning
// it (share_storage_health.hpp); the step ids and classes:
//   open_share_connection    "open-reader" / "open-writer" (SQLite rule, fallback io);
//                            "register-tokenizer" (the word index's tokenizer,
//                            share_trigram_tokenizer.hpp; same classes);
//                            "share-storage-closed" (closed kind, not recorded)
//   configure_new_share_pages  a new, still empty catalogue's writer only, before any
//                            other step: pages of kSharePageBytes ("configure-page-size",
//                            SQLite rule with fallback io). SQLite fixes a database's page
//                            size when it writes the first page, so an existing catalogue
//                            keeps the pages it was made with.
//   configure_share_pragmas  writer: "PRAGMA journal_mode=WAL;" ("configure-journal-mode"),
//                            then synchronous OFF, foreign keys on, auto-vacuum NONE,
//                            temporary files (statement journals) in memory
//                            ("configure-connection-pragmas"); reader: synchronous OFF and
//                            foreign keys on only. Both: a page cache of 64 MiB
//                            (cache_size -65536) and the largest memory map
//                            ("configure-memory-cache"), all SQLite rule with fallback io.
//                            Then reads back journal_mode, synchronous, foreign_keys and
//                            auto_vacuum ("verify-journal-mode", ... fallback schema) and
//                            accepts only "wal" (any ASCII case), 0, 1, 0: else
//                            "verify-pragmas" (schema). A reader therefore refuses a
//                            database that the writer has not put in WAL mode.
//   create_share_schema      one deferred transaction: the schema script, the share_counts
//                            and share_index_backlog tables, the share_words index,
//                            user_version 14 and the metadata row ("begin-schema-
//                            transaction" fallback transaction, "create-schema",
//                            "create-share-counts", "create-share-index-backlog",
//                            "create-share-words",
//                            "write-schema-version", "insert-schema-metadata" fallback
//                            schema, "commit-schema-transaction" fallback commit); rolled
//                            back on any failure.
//   verify_share_schema      user_version must be 14 ("read-schema-version",
//                            "validate-schema-version"); exactly one metadata row with id 1,
//                            that version and the descriptor's 32-byte fingerprint
//                            ("prepare-schema-metadata", "read-schema-metadata",
//                            "decode-schema-metadata", "validate-schema-metadata"); schema
//                            class for all.
//   run_share_quick_check    "PRAGMA quick_check" must give exactly one row "ok"
//                            ("prepare-quick-check", "read-quick-check",
//                            "decode-quick-check" fallback integrity; "validate-quick-check"
//                            integrity).

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "persistence/sqlite/sqlite.hpp"
#include "persistence/sqlite/statement_cache.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/catalogue/share_schema_descriptor.hpp"
#include "shares/catalogue/share_storage_health.hpp"

namespace kestrum {

enum class ShareConnectionRole : std::uint8_t { Reader, Writer };

// The page cache each catalogue connection may keep, in KiB (64 MiB).
inline constexpr std::int64_t kShareConnectionCacheKiB = 65536;

// The page size of a new catalogue. Publishing writes a row, two index entries and the
// word index's terms per file; pages four times SQLite's default cut the writer's time
// per file by about a tenth (fewer pages touched and split per round) and let the word
// index keep leaves four times as long (kCreateShareWords).
inline constexpr std::int64_t kSharePageBytes = 16384;

class ShareConnectionTracker {
public:
  // Counts one more open connection; false (nothing counted) once closed.
  [[nodiscard]] bool try_open();
  // Counts one connection closed; wakes the waiters when none is left open.
  void release() noexcept;
  void mark_closed();
  [[nodiscard]] bool is_closed() const;
  [[nodiscard]] std::uint64_t open_count() const;
  // Blocks the calling thread until no connection is open.
  void wait_until_all_closed();

private:
  mutable std::mutex mutex_;
  std::condition_variable all_closed_;
  std::uint64_t open_ = 0;
  bool closed_ = false;
};

class ShareConnection {
public:
  ShareConnection(ShareConnection&&) noexcept = default;
  ShareConnection& operator=(ShareConnection&&) noexcept = default;
  ShareConnection(const ShareConnection&) = delete;
  ShareConnection& operator=(const ShareConnection&) = delete;
  ~ShareConnection() = default;

  [[nodiscard]] ShareConnectionRole role() const noexcept { return role_; }
  [[nodiscard]] Connection& connection() noexcept { return connection_; }
  [[nodiscard]] StatementCache& statements() noexcept { return statements_; }
  // `sql` through the statement cache.
  [[nodiscard]] std::expected<CachedStatement, SqliteError> prepare(std::string_view sql) {
    return statements_.prepare(connection_, sql);
  }

private:
  friend std::expected<ShareConnection, ShareError>
  open_share_connection(const std::filesystem::path& path, ShareConnectionRole role,
                        const std::shared_ptr<ShareConnectionTracker>& tracker,
                        ShareStorageHealth& health);

  // The connection's place in the tracker, given back when the connection is gone.
  class TrackerPlace {
  public:
    explicit TrackerPlace(std::shared_ptr<ShareConnectionTracker> tracker) noexcept
        : tracker_(std::move(tracker)) {}
    TrackerPlace(TrackerPlace&& other) noexcept : tracker_(std::move(other.tracker_)) {}
    TrackerPlace& operator=(TrackerPlace&& other) noexcept {
      if (this != &other) {
        give_back();
        tracker_ = std::move(other.tracker_);
      }
      return *this;
    }
    ~TrackerPlace() { give_back(); }

  private:
    void give_back() noexcept {
      if (tracker_) {
        tracker_->release();
        tracker_.reset();
      }
    }
    std::shared_ptr<ShareConnectionTracker> tracker_;
  };

  ShareConnection(TrackerPlace place, Connection connection, ShareConnectionRole role) noexcept
      : place_(std::move(place)), connection_(std::move(connection)), role_(role) {}

  // Destroyed in reverse: the statements, then the connection, then the place.
  TrackerPlace place_;
  Connection connection_;
  StatementCache statements_;
  ShareConnectionRole role_;
};

// Opens `path` in `role`, counted in `tracker`.
[[nodiscard]] std::expected<ShareConnection, ShareError>
open_share_connection(const std::filesystem::path& path, ShareConnectionRole role,
                      const std::shared_ptr<ShareConnectionTracker>& tracker,
                      ShareStorageHealth& health);

[[nodiscard]] std::expected<void, ShareStepFailure>
configure_new_share_pages(ShareConnection& connection, ShareStorageHealth& health);

[[nodiscard]] std::expected<void, ShareStepFailure>
configure_share_pragmas(ShareConnection& connection, ShareStorageHealth& health);

[[nodiscard]] std::expected<void, ShareStepFailure>
create_share_schema(ShareConnection& connection, const ShareSchemaDescriptor& schema,
                    ShareStorageHealth& health);

[[nodiscard]] std::expected<void, ShareStepFailure>
verify_share_schema(ShareConnection& connection, const ShareSchemaDescriptor& schema,
                    ShareStorageHealth& health);

[[nodiscard]] std::expected<void, ShareStepFailure>
run_share_quick_check(ShareConnection& connection, ShareStorageHealth& health);

} // namespace kestrum
