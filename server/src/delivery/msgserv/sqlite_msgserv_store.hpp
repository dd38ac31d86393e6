#pragma once

// SqliteMsgServStore: the offline message store (msgserv_store.hpp) on the table
// `msgserv_messages` of the main database. Each operation opens its own short-lived
// connection, runs and closes it; every call blocks, so asynchronous callers run it on
// the blocking pool.
//
// Beyond the plain table operations:
//   - a recipient holds at most kMaxMessagesPerRecipient messages: an insert beyond that
//     writes nothing and answers 0, so nobody can fill the table with messages for one
//     name;
//   - a delete removes the oldest of the messages that match exactly, one per call;
//   - mark_read marks the ids in one transaction, all or none; an empty list opens no
//     connection.
// A NULL or mistyped column fails the listing (msgserv_rows.hpp). Thread-safe.
//
// The unread bound: once count_unread has read the table, the store keeps a number never
// below the unread rows it holds, so may_hold_unread answers false only when none is
// there. An insert raises it before its write (and lowers it again when nothing was
// written), so a login that asks after the writer's answer sees the message; mark_read
// lowers it by the rows it turned from unread to read, after its commit. Deletes leave it
// as it is: it may stay above the true count, which costs a read and never a message.
// Only this store writes the table while the server runs; before count_unread the store
// answers true.

#include <atomic>
#include <cstdint>

#include "delivery/msgserv/msgserv_store.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

class SqliteMsgServStore final : public MsgServStore {
public:
  static constexpr std::int64_t kMaxMessagesPerRecipient = 1000;

  explicit SqliteMsgServStore(Database database) : database_(std::move(database)) {}

  // Reads the number of unread rows into the unread bound (blocks). Called once, before
  // anything writes the table through this store; a failure leaves the bound unknown.
  [[nodiscard]] std::expected<void, AccountStoreError> count_unread();

  [[nodiscard]] bool may_hold_unread() const noexcept override;
  [[nodiscard]] std::expected<std::vector<MsgServMessage>, AccountStoreError>
  list_messages(std::string_view recipient, bool unread_only) const override;
  [[nodiscard]] std::expected<void, AccountStoreError>
  mark_read(std::span<const std::int64_t> ids) const override;
  [[nodiscard]] std::expected<std::int64_t, AccountStoreError>
  insert_message(std::string_view recipient, std::string_view sender, std::string_view date,
                 std::string_view time, std::string_view body) const override;
  [[nodiscard]] std::expected<std::int64_t, AccountStoreError>
  clear_messages(std::string_view recipient) const override;
  [[nodiscard]] std::expected<bool, AccountStoreError>
  delete_matching_message(std::string_view recipient, std::string_view date, std::string_view time,
                          std::string_view sender, std::string_view body) const override;

private:
  static constexpr std::int64_t kUnknown = -1;

  // Both leave an unknown bound unknown.
  void raise_unread_bound() const noexcept;
  void lower_unread_bound(std::int64_t rows) const noexcept;

  Database database_;
  // Above the unread rows once counted; kUnknown before.
  mutable std::atomic<std::int64_t> unread_bound_{kUnknown};
};

} // namespace kestrum
