#pragma once

// ShareStorage: the handle of the share catalogue, the scratch SQLite database of every
// file that live share sessions publish (one row per share session, one per shared
// file, one row of running totals per session). The service start creates it afresh in
// the run's share directory (share_temp_directory.hpp) at every start; a database that
// already exists at the path is checked and reused instead.
//
// open_share_storage(path):
//   - the path's last component must be exactly "shares.sqlite" ("validate-database-path")
//     and it must have a parent, the generation directory ("validate-generation-
//     directory"), both schema class; the directory must be a directory and not a
//     symbolic link ("inspect-generation-directory", io); the database path, when it
//     exists, must be a regular file ("inspect-database", io);
//   - a new database is created exclusively ("create-database", io), then set up and
//     checked on a writer connection: pragmas, schema, schema check, quick check;
//   - an existing database is checked on a reader connection (pragmas, schema check,
//     quick check), then on a writer connection (the writer steps below, quick check);
//   - no connection stays open. The failure is a ShareError of the Storage kind naming the
//     failing step (share_connection.hpp lists the steps); the failed storage is dropped.
//
// reader(): a ShareReader, or the failure. A failed catalogue refuses at once with
// "ensure-share-storage-healthy" and the first recorded class (nothing new is
// recorded); after close() "share-storage-closed". Otherwise the most recently returned
// idle reader connection (last in, first out; not checked again), or a new one that is
// opened, configured and schema-checked.
//
// writer(): the one writer connection: the same health check, then open, writer pragmas
// and schema check. Not pooled; the writer task owns it.
//
// A dropped ShareReader returns its connection to the idle pool unless the storage is
// closed (then the connection is closed) or 16 readers are idle already (then it is
// closed too, so idle memory stays bounded).
//
// close(): marks the storage closed, closes every idle reader and blocks until every
// catalogue connection (readers in use, the writer) has been closed. Called once, by
// the shutdown, on a thread that may block.
//
// The reads (share_reader_queries.hpp: totals, the watermark, sizes, counts, blocked files,
// backup roots; share_browse_queries.hpp: browse, holders, a holder's root, the root
// search) each take a reader for their own run and give it back, whatever the outcome;
// they block (SQLite), so asynchronous code runs them on the blocking-work pool.
//
// Every failure of a catalogue step is recorded in the storage's health (first one wins,
// share_storage_health.hpp), so one failed step makes every later reader() and writer()
// fail. ShareStorage is a cheap handle (copies share one catalogue); every member is
// thread-safe. A ShareReader and the writer connection are used by one thread at a time
// and may move between threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "registry/session_handle.hpp"
#include "shares/catalogue/share_connection.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/catalogue/share_query_rows.hpp"
#include "shares/catalogue/share_schema_descriptor.hpp"
#include "shares/catalogue/share_storage_health.hpp"

namespace kestrum {

// Idle reader connections kept at most.
inline constexpr std::size_t kShareIdleReaderLimit = 16;

// A browse without a row limit.
inline constexpr std::size_t kShareBrowseUnlimited = static_cast<std::size_t>(-1);

class ShareReader;

class ShareStorage {
public:
  [[nodiscard]] const std::filesystem::path& path() const noexcept;
  [[nodiscard]] const ShareSchemaDescriptor& schema() const noexcept;
  // The catalogue's health cell, shared with the writer's health.
  [[nodiscard]] const std::shared_ptr<ShareStorageHealth>& health() const noexcept;

  [[nodiscard]] std::expected<ShareReader, ShareError> reader() const;
  [[nodiscard]] std::expected<ShareConnection, ShareError> writer() const;
  void close() const;

  // share_reader_queries.hpp
  [[nodiscard]] std::expected<ShareVisibleTotals, ShareError> link_sync_totals() const;
  [[nodiscard]] std::expected<std::int64_t, ShareError> share_watermark() const;
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, ShareError>
  share_size(const SessionHandle& session, std::string_view file_name) const;
  [[nodiscard]] std::expected<ShareTotalsBySession, ShareError>
  generation_counts(std::span<const SessionHandle> sessions) const;
  [[nodiscard]] std::expected<ShareVisibleTotals, ShareError>
  generation_totals(const SessionHandle& session) const;
  [[nodiscard]] std::expected<ShareBlockedCounts, ShareError> blocked_counts() const;
  [[nodiscard]] std::expected<ShareRootSet, ShareError>
  vwb_share_roots(std::span<const SessionHandle> owners,
                  std::span<const SessionHandle> candidates) const;

  // share_browse_queries.hpp
  [[nodiscard]] std::expected<std::vector<ShareBrowseRow>, ShareError>
  browse_session(const SessionHandle& session, std::size_t limit = kShareBrowseUnlimited,
                 std::int64_t after = 0) const;
  [[nodiscard]] std::expected<std::vector<SessionHandle>, ShareError>
  share_holders(std::string_view owner_key, std::string_view file_name) const;
  [[nodiscard]] std::expected<std::optional<ShareRoot>, ShareError>
  holder_root(std::string_view owner_key, std::string_view file_name) const;
  [[nodiscard]] std::expected<ShareSearchPage, ShareError>
  find_root_shares(std::string_view requester_owner_key, const ShareRoot& root,
                   std::uint64_t cursor, std::uint64_t limit) const;

  // Idle reader connections and open catalogue connections right now.
  [[nodiscard]] std::size_t idle_readers() const;
  [[nodiscard]] std::uint64_t open_connections() const;

  struct State;

private:
  friend std::expected<ShareStorage, ShareError>
  open_share_storage(const std::filesystem::path& path, const ShareSchemaDescriptor& schema);
  explicit ShareStorage(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

[[nodiscard]] std::expected<ShareStorage, ShareError>
open_share_storage(const std::filesystem::path& path,
                   const ShareSchemaDescriptor& schema = share_index_schema());

// One reader connection lent by ShareStorage::reader. Move-only; dropping it returns the
// connection (see above). A reader owns its connection until it is dropped.
class ShareReader {
public:
  ShareReader(ShareReader&&) noexcept = default;
  ShareReader& operator=(ShareReader&& other) noexcept;
  ShareReader(const ShareReader&) = delete;
  ShareReader& operator=(const ShareReader&) = delete;
  ~ShareReader() { give_back(); }

  // The lent connection. Calling it on a moved-from reader is a broken invariant.
  [[nodiscard]] ShareConnection& connection();

private:
  friend class ShareStorage;
  ShareReader(std::shared_ptr<ShareStorage::State> state, ShareConnection connection) noexcept
      : state_(std::move(state)), connection_(std::move(connection)) {}
  void give_back() noexcept;

  std::shared_ptr<ShareStorage::State> state_;
  std::optional<ShareConnection> connection_;
};

} // namespace kestrum
