#pragma once

// RecordTransaction: the one write transaction of the backup registry. It is begun with
// "BEGIN IMMEDIATE" (so writers never interleave), stamps every changed replicated row
// with a new sync revision, leaves a tombstone for every replicated row it deletes, and
// collects a RecordChange per changed record, which the commit returns sorted and
// without repeats for the linked servers. Dropped without a successful commit, it rolls
// back and its changes are discarded.
//
// Revisions are thousandths of a second of the transaction's `now` and advance by at
// least 1 per stamp, so they order the changes of one row across servers even when
// clocks differ or several stamps fall in one second; all revision arithmetic saturates
// at 2^63 - 1.
//   stamp           revision = MAX(now x 1000, revision + 1); the change is noted even
//                   when no row matched.
//   stamp_inserted  for a row just inserted (or moved under a new record key): a
//                   tombstone of its record key (revision R) is removed and the row is
//                   lifted to at least R + 1 first, so it is newer than its own deletion;
//                   then the stamp.
//   delete_with_tombstone  the tombstone (revision MAX(revision + 1, now x 1000)) is
//                   written when the row has a record key, then the row is deleted; true
//                   when a row went.
//   write_tombstone a repeated deletion keeps the highest revision and the latest time.
//
// The transaction, its change list and its cached server key belong to one operation at
// a time on the connection's thread. Every operation returns the first SQLite error
// unchanged; statements already run stay in the open transaction until it is dropped.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/record_change.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum {

class RecordTransaction {
public:
  [[nodiscard]] static std::expected<RecordTransaction, SqliteError>
  begin(VwbConnection& connection, std::int64_t now);

  RecordTransaction(RecordTransaction&&) noexcept = default;
  RecordTransaction& operator=(RecordTransaction&&) = delete;

  [[nodiscard]] VwbConnection& connection() noexcept { return *connection_; }
  // Unix seconds of every row written in the transaction.
  [[nodiscard]] std::int64_t now() const noexcept { return now_; }
  // now x 1000, saturating (and never below 0).
  [[nodiscard]] std::int64_t revision_clock() const noexcept;

  // Executes "COMMIT" and returns the change list sorted by variant and payload, each
  // reference once. A failed commit rolls back, drops the list and returns the error.
  [[nodiscard]] std::expected<std::vector<RecordChange>, SqliteError> commit();

  void note_change(RecordChange change) { changes_.push_back(std::move(change)); }
  // The changes noted so far, unsorted.
  [[nodiscard]] const std::vector<RecordChange>& changes() const noexcept { return changes_; }

  // Kinds Owner to Holder only.
  [[nodiscard]] std::expected<void, SqliteError> stamp(RecordKind kind, std::int64_t id);
  // `stamp` of each of `ids` in order, up to the first failure.
  [[nodiscard]] std::expected<void, SqliteError> stamp_each(RecordKind kind,
                                                            std::span<const std::int64_t> ids);
  [[nodiscard]] std::expected<void, SqliteError> stamp_inserted(RecordKind kind, std::int64_t id);
  [[nodiscard]] std::expected<bool, SqliteError> delete_with_tombstone(RecordKind kind,
                                                                       std::int64_t id);
  [[nodiscard]] std::expected<void, SqliteError>
  write_tombstone(RecordKind kind, std::string_view record_key, std::int64_t revision);

  // This server's key, once the tally addition has read it in this transaction.
  [[nodiscard]] const std::optional<BackupKey16>& cached_server_key() const noexcept {
    return server_key_;
  }
  void cache_server_key(const BackupKey16& key) noexcept { server_key_ = key; }

private:
  RecordTransaction(VwbConnection& connection, Transaction transaction, std::int64_t now)
      : connection_(&connection), transaction_(std::move(transaction)), now_(now) {}

  VwbConnection* connection_;
  std::optional<Transaction> transaction_; // none once committed or rolled back
  std::int64_t now_;
  std::vector<RecordChange> changes_;
  std::optional<BackupKey16> server_key_;
};

// a + b for revisions, at most 2^63 - 1.
[[nodiscard]] std::int64_t saturating_revision_add(std::int64_t a, std::int64_t b) noexcept;

} // namespace kestrum
