#pragma once

// MsgServStore: the store of offline messages that users leave for each other through
// the MsgServ pseudo-user. The session runtime holds one when MsgServ runs; the store's
// implementation belongs to the MsgServ service. Here is the interface the runtime's
// texts and notices use.
//
// Date and time stamps are local time texts, "yyyy/mm/dd" and "hh:mm:ss"
// (format_local_date_and_time). Recipients are compared as exact texts: callers pass the
// recipient's nick key (Unicode lower case) everywhere, so that a message to "bob"
// reaches "Bob". Every operation blocks on the database and answers AccountStoreError on
// failure (nothing is changed then). Thread-safe.
//
// The SQLite store is sqlite_msgserv_store.hpp; the operations a store does not override
// store, delete and clear nothing.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

struct MsgServMessage {
  std::int64_t id = 0;
  std::string recipient;
  bool unread = true;
  std::string date; // "yyyy/mm/dd"
  std::string time; // "hh:mm:ss"
  std::string sender;
  std::string body;

  friend bool operator==(const MsgServMessage&, const MsgServMessage&) = default;
};

class MsgServStore {
public:
  virtual ~MsgServStore() = default;
  // False only when the store knows that it holds no unread message for anyone, so that a
  // reader of unread messages may skip the read; true otherwise. Never blocks (an event
  // loop may ask). A store that keeps no such count answers true.
  [[nodiscard]] virtual bool may_hold_unread() const noexcept { return true; }
  // The messages left for `user`, newest first; only the unread ones with `unread_only`.
  [[nodiscard]] virtual std::expected<std::vector<MsgServMessage>, AccountStoreError>
  list_messages(std::string_view user, bool unread_only) const = 0;
  // Marks the messages with these identifiers read, in one step.
  [[nodiscard]] virtual std::expected<void, AccountStoreError>
  mark_read(std::span<const std::int64_t> ids) const = 0;
  // Stores one unread message; answers the number of rows written: 1, or 0 when the
  // store refuses it (the recipient's messages are at their bound).
  [[nodiscard]] virtual std::expected<std::int64_t, AccountStoreError>
  insert_message(std::string_view recipient, std::string_view sender, std::string_view date,
                 std::string_view time, std::string_view body) const;
  // Deletes every message of `recipient`; answers how many went.
  [[nodiscard]] virtual std::expected<std::int64_t, AccountStoreError>
  clear_messages(std::string_view recipient) const;
  // Deletes the oldest message of `recipient` with exactly these stamps, sender and body;
  // true when one went, false when none matched.
  [[nodiscard]] virtual std::expected<bool, AccountStoreError>
  delete_matching_message(std::string_view recipient, std::string_view date,
                          std::string_view time, std::string_view sender,
                          std::string_view body) const;
  // Leaves `body` from `sender` for `recipient`, stamped with the local date and time of
  // now (a clock before 1970 counts as second 0); true when it was written (insert_message wrote a row).
  [[nodiscard]] virtual std::expected<bool, AccountStoreError>
  store_message(std::string_view recipient, std::string_view body, std::string_view sender) const;
};

} // namespace kestrum
