/*
 * Keeps offline messages in an SQLite table, next to an in-memory upper bound on the number of
 * unread ones. The bound lets a reader skip the database when it is 0, so it may stand too high
 * but must not fall below the true count. For that reason an insert raises it before writing, and
 * mark_read lowers it only after its commit. Steps that read and then write, or write several
 * rows, run in a transaction that rolls back unless it is committed.
 */
#include "delivery/msgserv/sqlite_msgserv_store.hpp"

#include <string_view>
#include <utility>

#include "delivery/msgserv/msgserv_rows.hpp"

namespace kestrum {
namespace {

// With ?2 as 0 the second condition holds for any row; with 1 only unread rows pass. Descending
// ids put the newest message first.
constexpr std::string_view kListMessages =
    "SELECT id, unread, stamp_date, stamp_time, sender, body FROM msgserv_messages WHERE "
    "recipient = ?1 AND (?2 = 0 OR unread = 1) ORDER BY id DESC";
// One statement, so the bound and the write cannot be split by another writer.
constexpr std::string_view kInsertMessage =
    "INSERT INTO msgserv_messages (recipient, unread, stamp_date, stamp_time, sender, body) "
    "SELECT ?1, 1, ?2, ?3, ?4, ?5 WHERE (SELECT COUNT(*) FROM msgserv_messages WHERE "
    "recipient = ?1) < ?6";
constexpr std::string_view kClearMessages = "DELETE FROM msgserv_messages WHERE recipient = ?1";
// The sender is not a condition here but a result column, which delete_matching_message compares
// itself. Ascending ids make the first match the oldest.
constexpr std::string_view kFindMatching =
    "SELECT id, sender FROM msgserv_messages                  WHERE recipient = ?1 AND "
    "stamp_date = ?2 AND stamp_time = ?3 AND body = ?4                  ORDER BY id";
constexpr std::string_view kDeleteById = "DELETE FROM msgserv_messages WHERE id = ?1";
// Only a row still unread counts as changed, so that the unread bound falls once per row.
constexpr std::string_view kMarkRead =
    "UPDATE msgserv_messages SET unread = 0 WHERE id = ?1 AND unread = 1";
constexpr std::string_view kCountUnread = "SELECT COUNT(*) FROM msgserv_messages WHERE unread = 1";

// Runs one writing statement on a connection of its own; the number of rows it changed.
template <class... Params>
std::expected<std::int64_t, AccountStoreError>
changed_rows(const Database& database, std::string_view sql, const Params&... params) {
  auto connection = database.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  return execute_counted(*connection, sql, params...);
}

} // namespace

// Sets the bound from the table itself. The store replaces whatever value the bound had, so an
// insert running between the count and the store would lose its raise.
std::expected<void, AccountStoreError> SqliteMsgServStore::count_unread() {
  auto connection = database_.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto count = query_int64(*connection, kCountUnread);
  if (!count) {
    return store_failure(std::move(count.error()));
  }
  unread_bound_.store(*count);
  return {};
}

void SqliteMsgServStore::raise_unread_bound() const noexcept {
  std::int64_t bound = unread_bound_.load();
  // A failed exchange reloads the bound, so the next round adds to the current value and no
  // concurrent raise is lost. An unknown bound stays unknown, as there is no count to add to.
  while (bound != kUnknown && !unread_bound_.compare_exchange_weak(bound, bound + 1)) {
  }
}

void SqliteMsgServStore::lower_unread_bound(std::int64_t rows) const noexcept {
  std::int64_t bound = unread_bound_.load();
  // Zero rows leave the bound alone, for instance when mark_read met only messages already read.
  while (bound != kUnknown && rows > 0 &&
         !unread_bound_.compare_exchange_weak(bound, bound - rows)) {
  }
}

bool SqliteMsgServStore::may_hold_unread() const noexcept {
  return unread_bound_.load() != 0;
}

std::expected<std::vector<MsgServMessage>, AccountStoreError>
SqliteMsgServStore::list_messages(std::string_view recipient, bool unread_only) const {
  // Every login reads its unread messages: a reused connection spares it the schema
  // parse of a new one, and its kept statement the compiling.
  auto lease = database_.lease_connection();
  if (!lease) {
    return std::unexpected(std::move(lease.error()));
  }
  auto rows = lease->prepare(kListMessages);
  if (!rows) {
    return store_failure(std::move(rows.error()));
  }
  // The flag is bound as the integer the query compares: 1 for unread only, 0 for the full list.
  if (auto bound = (*rows)->bind_all(recipient, std::int64_t{unread_only ? 1 : 0}); !bound) {
    return store_failure(std::move(bound.error()));
  }
  auto messages = read_msgserv_messages(**rows);
  if (!messages) {
    return store_failure(std::move(messages.error()));
  }
  return std::move(*messages);
}

std::expected<void, AccountStoreError>
SqliteMsgServStore::mark_read(std::span<const std::int64_t> ids) const {
  if (ids.empty()) {
    return {};
  }
  auto connection = database_.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  // The scope rolls back whatever was marked when a step fails.
  auto transaction = Transaction::deferred(*connection);
  std::int64_t now_read = 0;
  if (!transaction) {
    return store_failure(std::move(transaction.error()));
  }
  {
    // Prepared once; finalised before the commit.
    auto update = connection->prepare(kMarkRead);
    if (!update) {
      return store_failure(std::move(update.error()));
    }
    for (const std::int64_t id : ids) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      update->reset();
      if (auto bound = update->bind_all(id); !bound) {
        return store_failure(std::move(bound.error()));
      }
      if (auto ran = update->run(); !ran) {
        return store_failure(std::move(ran.error()));
      }
      // Counts only rows that really turned from unread to read. For the ids 7, 7 with message 7
      // unread, the first run adds 1 and the second 0.
      now_read += connection->changes();
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return store_failure(std::move(committed.error()));
  }
  // Must follow the commit: lowering earlier would leave the bound too low if the transaction then
  // rolled back and the rows stayed unread.
  lower_unread_bound(now_read);
  return {};
}

std::expected<std::int64_t, AccountStoreError>
SqliteMsgServStore::insert_message(std::string_view recipient, std::string_view sender,
                                   std::string_view date, std::string_view time,
                                   std::string_view body) const {
  // Raised before the write: a reader that comes after the commit finds the bound above 0.
  raise_unread_bound();
  // The values follow the statement's numbering, not this method's parameter order: the date and
  // time are ?2 and ?3, the sender ?4, and the limit for the recipient ?6.
  auto written = changed_rows(database_, kInsertMessage, recipient, date, time, sender, body,
                              kMaxMessagesPerRecipient);
  // Takes the raise back when no row was added, on an error as well as on a full recipient: a
  // bound of 4 goes to 5 and returns to 4.
  if (!written || *written != 1) {
    lower_unread_bound(1);
  }
  return written;
}

// Leaves the unread bound as it is. The row count mixes read and unread messages, so subtracting
// it could push the bound below the true number; a bound that is too high costs only a needless
// read.
std::expected<std::int64_t, AccountStoreError>
SqliteMsgServStore::clear_messages(std::string_view recipient) const {
  return changed_rows(database_, kClearMessages, recipient);
}

std::expected<bool, AccountStoreError>
SqliteMsgServStore::delete_matching_message(std::string_view recipient, std::string_view date,
                                            std::string_view time, std::string_view sender,
                                            std::string_view body) const {
  auto connection = database_.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  // Without a commit (no match, or a failed step) the scope rolls back.
  auto transaction = Transaction::deferred(*connection);
  if (!transaction) {
    return store_failure(std::move(transaction.error()));
  }
  std::optional<std::int64_t> found;
  {
    // The inner scope ends this statement before the delete and the commit run on the same
    // connection.
    auto rows = connection->prepare(kFindMatching);
    if (!rows) {
      return store_failure(std::move(rows.error()));
    }
    if (auto bound = rows->bind_all(recipient, date, time, body); !bound) {
      return store_failure(std::move(bound.error()));
    }
    // Stops at the first row whose sender is equal byte for byte. With identical messages under
    // ids 3 and 8, only 3 is found and 8 stays.
    while (!found) {
      auto stepped = rows->step();
      if (!stepped) {
        return store_failure(std::move(stepped.error()));
      }
      if (!*stepped) {
        break;
      }
      auto row_sender = rows->read_text(1);
      if (!row_sender) {
        return store_failure(std::move(row_sender.error()));
      }
      if (*row_sender == sender) {
        auto id = rows->read_int64(0);
        if (!id) {
          return store_failure(std::move(id.error()));
        }
        found = *id;
      }
    }
  }
  if (!found) {
    return false;
  }
  // Deleting by id removes exactly the row found, where the texts alone could match several. The
  // unread bound is not lowered, since the query does not tell whether the row was unread.
  if (auto ran = execute(*connection, kDeleteById, *found); !ran) {
    return store_failure(std::move(ran.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return store_failure(std::move(committed.error()));
  }
  return true;
}

} // namespace kestrum
