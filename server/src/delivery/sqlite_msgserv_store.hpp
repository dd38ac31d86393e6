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
// A NULL or mistyped column fails the listing (msgserv_rows.hpp). Thread-safe: the
// object holds only the database handle.

#include <cstdint>

#include "delivery/msgserv_store.hpp"
#include "persistence/database.hpp"

namespace kestrum {

class SqliteMsgServStore final : public MsgServStore {
public:
  static constexpr std::int64_t kMaxMessagesPerRecipient = 1000;

  explicit SqliteMsgServStore(Database database) : database_(std::move(database)) {}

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
  Database database_;
};

} // namespace kestrum
