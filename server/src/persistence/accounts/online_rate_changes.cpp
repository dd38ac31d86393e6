/*
 * Writes the transitions of stored rates. A single change reads the account's row, projects it
 * over the span since its last update and stores the new state; the pass at the start of a run
 * closes every row with one shared time, window and last-alive time. Each reads and writes inside
 * one transaction, and an early return leaves it uncommitted, so a pass that fails halfway keeps
 * none of its updates. The variant by name only resolves the account and hands over to the single
 * change.
 */
#include "persistence/accounts/online_rate_changes.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persistence/accounts/online_rate.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/column_reader.hpp"

namespace kestrum {
namespace {

// The SELECT makes the insert conditional: without a matching row whose `present` is 1 it inserts
// nothing and still succeeds, so the caller sees no error.
constexpr std::string_view kFirstRateSql =
    "INSERT INTO user_online_rates (user_id, online_rate, rate_online, rate_updated_at) SELECT "
    "user_id, 0.0, ?2, ?3 FROM registration_presence WHERE user_id = ?1 AND present = 1";
constexpr std::string_view kUpdateRateSql =
    "UPDATE user_online_rates SET online_rate = ?2, rate_online = ?3, rate_updated_at = ?4 WHERE "
    "user_id = ?1";
constexpr std::string_view kEveryRateSql =
    "SELECT user_id, online_rate, rate_online, rate_updated_at FROM user_online_rates";
constexpr std::string_view kCloseRateSql =
    "UPDATE user_online_rates SET online_rate = ?2, rate_online = 0, rate_updated_at = ?3 WHERE "
    "user_id = ?1";

// A stored rate with the account it belongs to.
struct AccountRate {
  std::string user_id;
  StoredRate stored;
};

std::unexpected<AccountStoreError> rate_failure(SqliteError error) {
  return std::unexpected(AccountStoreError(std::move(error)));
}

// Collects the whole table before returning, so the loop that closes the rates does not update
// rows under an open cursor on the same table.
std::expected<std::vector<AccountRate>, AccountStoreError>
every_stored_rate(Connection& connection) {
  return query_rows(connection, kEveryRateSql, [](const Statement& row) {
    return read_row<AccountRate, AccountStoreError>(
        row, [](ColumnReader& columns, AccountRate& rate) {
          columns.columns(0, blob_field(rate.user_id), rate.stored.rate, rate.stored.online,
                          rate.stored.updated_at);
        });
  });
}

} // namespace

std::expected<void, AccountStoreError> record_online_rate_change(Connection& connection,
                                                                 std::string_view user_id,
                                                                 bool online, std::int64_t at) {
  // IMMEDIATE takes the write lock before the row is read, so no other connection can change the
  // row between the read and the update based on it.
  auto transaction = Transaction::immediate(connection);
  if (!transaction) {
    return rate_failure(std::move(transaction.error()));
  }
  auto stored = read_user_online_rate(connection, user_id);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  const std::int64_t state = online ? 1 : 0;
  // A first event has no earlier span to account for. Coming online at 1000 stores rate 0.0, state
  // 1 and time 1000; the rate first grows at the next event.
  if (!*stored) {
    if (auto inserted = execute(connection, kFirstRateSql, as_blob(user_id), state, at); !inserted) {
      return rate_failure(std::move(inserted.error()));
    }
  } else {
    const StoredRate& row = **stored;
    // An event in the same second as the stored one passes: the projection returns the rate
    // unchanged and only the state is replaced, so the last event recorded wins.
    if (at < row.updated_at) {
      return {}; // older than the stored state; the transaction ends unchanged
    }
    auto days = load_online_rate_settings(connection);
    if (!days) {
      return std::unexpected(std::move(days.error()));
    }
    // The span is accounted in the state that lasted through it, not the one entered.
    const double advanced =
        project_stored_online_rate(row.rate, row.online, row.updated_at, at, *days);
    // Repeating the current state only splits its span: exp(-a) x exp(-b) equals exp(-(a + b)), so
    // with an unchanged window two steps give the rate of one, apart from rounding.
    if (auto ran = execute(connection, kUpdateRateSql, as_blob(user_id), advanced, state, at);
        !ran) {
      return rate_failure(std::move(ran.error()));
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return rate_failure(std::move(committed.error()));
  }
  return {};
}

std::expected<void, AccountStoreError>
record_online_rate_change_by_name(Connection& connection, std::string_view username_key,
                                  bool online, std::int64_t at) {
  // The look-up's statement is gone before the change opens its transaction.
  auto id = find_present_account_id_by_key(connection, username_key);
  if (!id) {
    return std::unexpected(std::move(id.error()));
  }
  if (!*id) {
    return {};
  }
  // The look-up ran outside this transaction, so the account may have changed since; a first
  // insert checks its presence again.
  return record_online_rate_change(connection, **id, online, at);
}

std::expected<std::uint64_t, AccountStoreError> close_open_online_rates(Connection& connection,
                                                                        std::int64_t now) {
  auto transaction = Transaction::immediate(connection);
  if (!transaction) {
    return rate_failure(std::move(transaction.error()));
  }
  auto days = load_online_rate_settings(connection);
  if (!days) {
    return std::unexpected(std::move(days.error()));
  }
  auto alive = last_metric_minute_end(connection);
  if (!alive) {
    return rate_failure(std::move(alive.error()));
  }
  auto rows = every_stored_rate(connection);
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  std::uint64_t were_online = 0;
  for (const AccountRate& account : *rows) {
    // Offline rows are closed too: they decay up to the last-alive time and are then dated
    // forward, so downtime does not lower them either.
    const ClosedRate closed = close_stored_rate(account.stored, now, *alive, *days);
    if (auto ran = execute(connection, kCloseRateSql, as_blob(account.user_id), closed.rate,
                           closed.updated_at);
        !ran) {
      return rate_failure(std::move(ran.error()));
    }
    // Tests the state as loaded, because the update above has already set the column to 0.
    if (stored_rate_online(account.stored.online)) {
      ++were_online;
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return rate_failure(std::move(committed.error()));
  }
  return were_online;
}

} // namespace kestrum
