/*
 * Reads and changes account point balances, and the settings that bound them, in an SQLite
 * database. The usual change leases a connection, asks the observer who holds the balance, takes
 * the write lock, reads the row, computes the new balance and then either writes and commits it or
 * forwards the difference for a linked server. The observer is called outside the transactions:
 * the owner question comes before the lock, the notice after the commit or rollback. Methods that
 * take an account name resolve it to a user id first and then share the code of those that take an
 * id; the batch does its own lookups, so that many credits fit one transaction. A copy of the
 * settings is kept under a mutex, while the floor of a balance change is read from the database.
 */
#include "points/point_store.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/utc_millis.hpp"
#include "encoding/unicode_case.hpp"
#include "json/json_text_writer.hpp"
#include "persistence/activity/audit_events.hpp"

namespace kestrum {
namespace {

PointError point_error_of(PointError::Kind kind) { return PointError::of(kind); }

// Ends a transaction that wrote nothing; its scope then finds nothing left to roll back.
void end_point_read_only(Connection& connection) { (void)connection.exec("ROLLBACK"); }

// Signed overflow is undefined in C++, so the sum goes through the compiler's checked addition:
// the largest 64-bit value plus 1 answers ArithmeticOverflow and no wrapped balance reaches a row.
std::expected<std::int64_t, PointError> checked_point_sum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return std::unexpected(point_error_of(PointError::Kind::ArithmeticOverflow));
  }
  return sum;
}

// The balance after `delta` under the settings' floor: a charge never takes it below the
// floor, and one already below it (the floor was raised since) is neither lowered further
// nor lifted; a credit counts whole.
std::expected<std::int64_t, PointError> floored_point_sum(std::int64_t old, std::int64_t delta,
                                                          std::int64_t floor) {
  // Overflow is tested before the floor is applied, so a charge that runs past the smallest 64-bit
  // value is an error and does not stop at the floor.
  const auto sum = checked_point_sum(old, delta);
  if (!sum) {
    return sum;
  }
  // With a floor of -5, a balance of 10 charged 30 gives max(-20, min(10, -5)) = -5. With a floor
  // of -20 and a balance already at -50, a charge of 10 gives max(-60, -50) = -50, unchanged, and
  // a credit of 5 gives max(-45, -50) = -45.
  return std::max(*sum, std::min(old, floor));
}

// The lowest balance a charge may reach, as the negated limit: a negative_limit of 100 gives a
// floor of -100. Without stored settings there is no default floor; the answer is InvalidSettings,
// and the change that asked for it fails.
std::expected<std::int64_t, PointError> point_floor_of_settings(Connection& connection) {
  auto settings = load_point_settings(connection);
  if (!settings) {
    return std::unexpected(std::move(settings.error()));
  }
  if (!*settings) {
    return std::unexpected(point_error_of(PointError::Kind::InvalidSettings));
  }
  return -(*settings)->settings.negative_limit;
}

// A credit of a batch whose account is present: its index, account id and whether a
// linked server holds the balance.
struct CreditTarget {
  // Index into both the batch's credits and its answers; targets can be fewer than credits, so a
  // target's own position must not be used for either.
  std::size_t credit = 0;
  std::string user_id;
  bool remote = false;
};

// What the balance observer is told once a batch has committed: a change written here,
// or one forwarded to the linked server that holds the balance.
struct BalanceNotice {
  std::string name;
  bool forwarded = false;
  // This and the two fields below are filled for a forwarded notice only; a change written here is
  // announced by name alone.
  std::string user_id;
  std::int64_t delta = 0;
  std::int64_t balance = 0;
};

// The credits of `targets` under one write lock, each by floored_point_sum (a forwarded
// change is not written here). A credit whose row or sum fails keeps that error as its
// answer and writes nothing. False when the transaction as a whole failed (the lock, the
// settings, a write, the commit): it is rolled back by then.
bool credit_in_one_transaction(ConnectionLease& connection, std::span<const PointCredit> credits,
                               const std::vector<CreditTarget>& targets,
                               std::vector<std::expected<void, PointError>>& answers,
                               std::vector<BalanceNotice>& notices) {
  // An immediate transaction takes SQLite's write lock at its start, so no other writer can change
  // the settings or a balance between the reads below and the commit.
  auto transaction = Transaction::immediate(*connection);
  if (!transaction) {
    return false;
  }
  const auto floor = point_floor_of_settings(*connection);
  if (!floor) {
    return false;
  }
  for (const CreditTarget& target : targets) {
    // The row is read anew for each credit, so two credits to one account held here add up: from
    // 10, credits of 5 and 3 write 15, then 18.
    auto row = read_point_account_row(connection, target.user_id);
    if (!row) {
      answers[target.credit] = std::unexpected(std::move(row.error()));
      continue;
    }
    const std::int64_t old = row->balance;
    const auto sum = floored_point_sum(old, credits[target.credit].delta, *floor);
    if (!sum) {
      answers[target.credit] = std::unexpected(sum.error());
      continue;
    }
    const std::int64_t updated = *sum;
    if (target.remote && updated != old) {
      notices.push_back(BalanceNotice{row->user_name, true, target.user_id, updated - old, updated});
      continue;
    }
    // A failed write gives up the whole batch, unlike a failed row or sum above, which costs only
    // its own credit: returning without a commit undoes the writes of the earlier targets too.
    const auto written = write_point_balance(connection, target.user_id, old, updated);
    if (!written) {
      return false;
    }
    // A write that changed nothing gives no notice, so the observer hears of real changes only.
    if (*written) {
      notices.push_back(BalanceNotice{std::move(row->user_name), false, {}, 0, 0});
    }
  }
  if (!transaction->commit()) {
    notices.clear();
    return false;
  }
  return true;
}

// The details of the adjustment's audit row, keys in their fixed order.
std::string point_adjustment_details(std::string_view user_id, std::int64_t balance, std::int64_t delta,
                               std::string_view reason, std::string_view name) {
  // Builds the object by hand to keep the key order, for example accountId, then balance 70, delta
  // -30, reason and username. The balance is the one after the adjustment. The texts go through
  // append_json_string because a reason or name may hold characters that JSON must escape.
  std::string out = "{\"accountId\":";
  append_json_string(out, point_account_id_text(user_id));
  out += ",\"balance\":";
  append_json_signed(out, balance);
  out += ",\"delta\":";
  append_json_signed(out, delta);
  out += ",\"reason\":";
  append_json_string(out, reason);
  out += ",\"username\":";
  append_json_string(out, name);
  out += '}';
  return out;
}

} // namespace

// Fills the settings copy that load_settings answers from. A failed open or load is not reported:
// the copy stays empty, and load_settings answers an empty optional until a save through this
// store succeeds.
DatabasePointStore::DatabasePointStore(Database database,
                                       std::shared_ptr<PointBalanceObserver> observer)
    : database_(std::move(database)), observer_(std::move(observer)) {
  if (auto connection = database_.open_connection()) {
    if (auto loaded = load_point_settings(*connection); loaded) {
      settings_ = std::move(*loaded);
    }
  }
}

std::expected<ConnectionLease, PointError> DatabasePointStore::connect() const {
  auto lease = database_.lease_connection();
  if (!lease) {
    return std::unexpected(PointError::from_persistence(std::move(lease.error())));
  }
  return std::move(*lease);
}

// Whether a linked server holds the balance. Must be called before a transaction begins, since it
// calls the observer. Without an observer the balance counts as held here, and so does that of a
// user without a name, so false does not prove that the account exists.
std::expected<bool, PointError>
DatabasePointStore::check_balance_owner(ConnectionLease& connection, std::string_view user_id) const {
  if (!observer_) {
    return false;
  }
  auto name = read_point_user_name(connection, user_id);
  if (!name) {
    return std::unexpected(std::move(name.error()));
  }
  if (!*name) {
    return false;
  }
  // Three answers are possible: an empty one means the owner cannot be told, and the change must
  // then fail, because writing here could alter a balance that a linked server holds.
  const std::optional<bool> remote = observer_->balance_owner_is_remote(**name);
  if (!remote) {
    return std::unexpected(point_error_of(PointError::Kind::OwnerUnavailable));
  }
  return *remote;
}

// Call only after the commit: the observer is promised a committed change and may read the balance
// at once.
void DatabasePointStore::notify_changed(std::string_view name) const {
  if (observer_) {
    observer_->balance_changed(name);
  }
}

void DatabasePointStore::notify_forwarded(std::string_view user_id, std::string_view name,
                                          std::int64_t delta, std::int64_t balance) const {
  if (observer_) {
    // The port takes an AccountId while the store works with the id's raw bytes. Bytes that do not
    // convert go out as a default AccountId, with the name still beside it.
    const std::optional<AccountId> id = account_id_from_bytes(user_id);
    observer_->forward_balance_change(id.value_or(AccountId{}), name, delta, balance);
  }
}

// The common start of a single-account change. On success the caller owns the leased connection,
// the open write transaction and the row read under it, and must commit or let the transaction's
// scope roll back. The owner is asked before the lock, as the observer may not be called inside a
// transaction.
std::expected<DatabasePointStore::AccountWrite, PointError>
DatabasePointStore::begin_account_write(std::string_view user_id, bool settings_floor) const {
  auto connection = connect();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto remote = check_balance_owner(*connection, user_id);
  if (!remote) {
    return std::unexpected(std::move(remote.error()));
  }
  auto transaction = Transaction::immediate(**connection);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  // Stays empty unless settings_floor is set; a rule that dereferences the floor must be paired
  // with true. It is read under the write lock, so a settings save cannot slip in between this
  // read and the commit.
  std::optional<std::int64_t> floor;
  if (settings_floor) {
    auto read = point_floor_of_settings(**connection);
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    floor = *read;
  }
  auto row = read_point_account_row(*connection, user_id);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  return AccountWrite{std::move(*connection), *remote, std::move(*transaction), floor,
                      std::move(*row)};
}

// Runs one change from lock to notice; `rule` turns the old balance, the amount and the floor into
// the new balance. An error from the rule returns before anything is written. The first value of
// the result is true when the balance was left as it was.
std::expected<PointDelta, PointError> DatabasePointStore::move_balance(std::string_view user_id,
                                                                       std::int64_t amount,
                                                                       BalanceRule rule,
                                                                       bool settings_floor) const {
  auto write = begin_account_write(user_id, settings_floor);
  if (!write) {
    return std::unexpected(std::move(write.error()));
  }
  const std::int64_t old = write->row.balance;
  auto computed = rule(old, amount, write->floor);
  if (!computed) {
    return std::unexpected(std::move(computed.error()));
  }
  const std::int64_t updated = *computed;
  // What is forwarded is the difference after the rule, not the amount asked for: a charge of 30
  // on a balance of 10 with a floor of -5 forwards -15 and a balance of -5. A remote balance that
  // the rule leaves unchanged is not forwarded.
  if (write->remote && updated != old) {
    // The linked server applies the change: end the transaction before telling it.
    end_point_read_only(*write->connection);
    notify_forwarded(user_id, write->row.user_name, updated - old, updated);
    return PointDelta{false, updated};
  }
  auto written = write_point_balance(write->connection, user_id, old, updated);
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto committed = write->transaction.commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  // The notice follows the commit, and a failed commit has returned above, so the observer never
  // hears of a balance that was rolled back.
  if (*written) {
    notify_changed(write->row.user_name);
  }
  return PointDelta{!*written, updated};
}

std::expected<PointDelta, PointError>
DatabasePointStore::apply_point_delta(std::string_view user_id, std::int64_t delta) const {
  return move_balance(user_id, delta, [](std::int64_t old, std::int64_t amount,
                                         std::optional<std::int64_t> floor) {
    // The floor may be dereferenced unchecked because this call passes true for settings_floor,
    // and begin_account_write then either fills it or fails.
    return floored_point_sum(old, amount, *floor);
  }, true);
}

// Adds the delta without reading the settings, so it works when none are stored and can take a
// balance below the floor; overflow is still refused.
std::expected<PointDelta, PointError>
DatabasePointStore::apply_point_delta_without_floor(std::string_view user_id,
                                                    std::int64_t delta) const {
  return move_balance(user_id, delta, [](std::int64_t old, std::int64_t amount,
                                         std::optional<std::int64_t>) {
    return checked_point_sum(old, amount);
  }, false);
}

// Lifts the balance to at least `minimum` and never lowers it: with a minimum of 100, a balance of
// 40 becomes 100 and one of 150 stays. The minimum travels in the amount slot of move_balance, and
// a remote balance is raised by forwarding the difference, here 60.
std::expected<std::int64_t, PointError>
DatabasePointStore::raise_point_balance(std::string_view user_id, std::int64_t minimum) const {
  auto raised = move_balance(user_id, minimum, [](std::int64_t old, std::int64_t least,
                                                  std::optional<std::int64_t>) {
    return std::expected<std::int64_t, PointError>(std::max(old, least));
  }, false);
  if (!raised) {
    return std::unexpected(std::move(raised.error()));
  }
  return raised->balance;
}

// Moves points in one transaction, so that both sides change or neither does. The settings' floor
// plays no part: a sender must hold the full amount. Either side may be remote; its share is then
// forwarded after the local side has committed.
std::expected<PointStore::TransferBalances, PointError>
DatabasePointStore::transfer_points(std::string_view sender_id, std::string_view receiver_id,
                                    std::int64_t amount) const {
  // A negative amount would turn the transfer round and take points from the receiver, so it is
  // refused before any connection is leased.
  if (amount < 0) {
    return std::unexpected(point_error_of(PointError::Kind::NegativeAmount));
  }
  auto connection = connect();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto sender_remote = check_balance_owner(*connection, sender_id);
  if (!sender_remote) {
    return std::unexpected(std::move(sender_remote.error()));
  }
  auto receiver_remote = check_balance_owner(*connection, receiver_id);
  if (!receiver_remote) {
    return std::unexpected(std::move(receiver_remote.error()));
  }
  auto transaction = Transaction::immediate(**connection);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  auto sender = read_point_account_row(*connection, sender_id);
  if (!sender) {
    return std::unexpected(std::move(sender.error()));
  }
  const std::int64_t s = sender->balance;
  // With the amount at least 0, passing this test means that s - amount is at least 0 and cannot
  // overflow, so only the receiver's sum needs the checked addition.
  if (s < amount) {
    return std::unexpected(point_error_of(PointError::Kind::InsufficientBalance));
  }
  // A transfer to oneself must stop here: both entries below would be computed from the same old
  // balance of one row. It comes after the balance test, so sending oneself more than one holds
  // still fails.
  if (sender_id == receiver_id) {
    return TransferBalances{s, s};
  }
  auto receiver = read_point_account_row(*connection, receiver_id);
  if (!receiver) {
    return std::unexpected(std::move(receiver.error()));
  }
  const std::int64_t r = receiver->balance;
  auto credited = checked_point_sum(r, amount);
  if (!credited) {
    return std::unexpected(std::move(credited.error()));
  }
  struct Entry {
    std::string_view id;
    const std::string* name;
    std::int64_t old;
    std::int64_t updated;
    bool remote;
  };
  // For balances of 100 and 20 and an amount of 30, the entries go from 100 to 70 and from 20 to
  // 50. They point to the names in the two rows above, and the lists below point into this array,
  // so all of these must live until the notices are sent.
  const Entry entries[] = {{sender_id, &sender->user_name, s, s - amount, *sender_remote},
                           {receiver_id, &receiver->user_name, r, *credited, *receiver_remote}};
  std::vector<const Entry*> written;
  std::vector<const Entry*> forwarded;
  for (const Entry& entry : entries) {
    // An amount of 0 changes neither side, so nothing is written, forwarded or announced.
    if (entry.updated == entry.old) {
      continue;
    }
    // Only noted here, as the observer may not be called while the transaction is open, and a
    // failure of the other side's write or of the commit must keep the forward from going out.
    if (entry.remote) {
      forwarded.push_back(&entry);
      continue;
    }
    auto wrote = write_point_balance(*connection, entry.id, entry.old, entry.updated);
    if (!wrote) {
      return std::unexpected(std::move(wrote.error()));
    }
    written.push_back(&entry);
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  for (const Entry* entry : written) {
    notify_changed(*entry->name);
  }
  for (const Entry* entry : forwarded) {
    notify_forwarded(entry->id, *entry->name, entry->updated - entry->old, entry->updated);
  }
  return TransferBalances{s - amount, *credited};
}

// A manual change of a balance, with an audit row in the same transaction, so that neither is
// stored without the other. A delta of 0 is answered as unchanged and leaves no audit row.
std::expected<PointAdjustment, PointError>
DatabasePointStore::adjust_point_balance(std::string_view user_id, std::int64_t delta,
                                         std::string_view actor, std::string_view reason) const {
  auto write = begin_account_write(user_id, true);
  if (!write) {
    return std::unexpected(std::move(write.error()));
  }
  PointAccountRow& row = write->row;
  const std::int64_t old = row.balance;
  auto updated = checked_point_sum(old, delta);
  if (!updated) {
    return std::unexpected(std::move(updated.error()));
  }
  // A charge beyond the floor is refused whole, not cut short as in apply_point_delta: with a
  // floor of -100, a balance of -90 and a delta of -20, the sum of -110 gives NegativeBalance. A
  // credit passes even if the result is still below the floor.
  if (delta < 0 && *updated < *write->floor) {
    return std::unexpected(point_error_of(PointError::Kind::NegativeBalance));
  }
  if (delta == 0) {
    return PointAdjustment{true, old, std::move(row.user_name)};
  }
  // For a remote balance the local transaction carries the audit row alone; the change itself is
  // forwarded once that row has committed.
  if (!write->remote) {
    if (auto written = write_point_balance(write->connection, user_id, old, *updated); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  if (auto audited =
          insert_audit_event(*write->connection, actor, AuditAction::PointsBalanceAdjust,
                             row.user_name, AuditOutcome::Applied,
                             point_adjustment_details(user_id, *updated, delta, reason,
                                                      row.user_name));
      !audited) {
    return std::unexpected(std::move(audited.error()));
  }
  if (auto committed = write->transaction.commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  if (write->remote) {
    notify_forwarded(user_id, row.user_name, delta, *updated);
  } else {
    notify_changed(row.user_name);
  }
  // The name is moved out last, since the audit row and the notice above still read it.
  return PointAdjustment{false, *updated, std::move(row.user_name)};
}

// Takes in a balance reported by a linked server. With a time, balance and time are compared and
// stored together; without one, only the balance counts. The first value of the outcome is true
// when nothing was stored, the second is the balance then in effect. No path calls the observer,
// so a balance taken in is not announced as a change of this store.
std::expected<LinkedBalanceOutcome, PointError>
DatabasePointStore::apply_linked_point_balance(std::string_view user_id, std::int64_t balance,
                                               std::optional<std::int64_t> remote_millis,
                                               bool newer_only) const {
  auto connection = connect();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  if (remote_millis) {
    // A cheap deferred read decides most reports; the comparison is repeated under the
    // write lock, so a change in between is honoured.
    {
      auto reading = Transaction::deferred(**connection);
      if (!reading) {
        return std::unexpected(std::move(reading.error()));
      }
      auto local = read_point_balance_and_time(**connection, user_id);
      if (!local) {
        return std::unexpected(std::move(local.error()));
      }
      const StoredPointBalance remote{balance, *remote_millis};
      // Balance and time must both match for a report to count as known: the same balance with
      // another time goes on to the write unless newer_only rules it out.
      if (*local == remote || (newer_only && !linked_balance_is_newer(*local, remote))) {
        return LinkedBalanceOutcome{true, local->balance};
      }
    }
    // The deferred transaction has ended with its block above; it has to, because SQLite does not
    // allow a second BEGIN on a connection while a transaction is open.
    auto transaction = Transaction::immediate(**connection);
    if (!transaction) {
      return std::unexpected(std::move(transaction.error()));
    }
    auto stored = store_linked_balance(**connection, user_id, !newer_only, balance, *remote_millis);
    if (!stored) {
      return std::unexpected(std::move(stored.error()));
    }
    std::int64_t in_effect = balance;
    // The report lost against what is stored, so the caller gets the stored balance, read under
    // the same lock, and not the one it reported.
    if (!*stored) {
      auto reread = read_point_account_row(*connection, user_id);
      if (!reread) {
        return std::unexpected(std::move(reread.error()));
      }
      in_effect = reread->balance;
    }
    if (auto committed = transaction->commit(); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
    return LinkedBalanceOutcome{!*stored, in_effect};
  }
  {
    // Without a time, an equal balance ends the matter here without taking the write lock.
    auto reading = Transaction::deferred(**connection);
    if (!reading) {
      return std::unexpected(std::move(reading.error()));
    }
    auto row = read_point_account_row(*connection, user_id);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    if (row->balance == balance) {
      return LinkedBalanceOutcome{true, balance};
    }
  }
  auto transaction = Transaction::immediate(**connection);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  // Read again under the write lock, as the balance may have changed since the deferred read
  // ended; the write must start from the present one.
  auto row = read_point_account_row(*connection, user_id);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  auto written = write_point_balance(*connection, user_id, row->balance, balance);
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return LinkedBalanceOutcome{!*written, balance};
}

std::expected<std::optional<PointBalance>, PointError>
DatabasePointStore::read_point_balance(std::string_view user_id) const {
  auto connection = connect();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  return load_point_balance_row(**connection, user_id);
}

std::expected<std::optional<PointBalanceWithAdjustments>, PointError>
DatabasePointStore::read_point_balance_with_adjustments(std::string_view user_id,
                                                        std::int64_t limit) const {
  auto connection = connect();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  // One read transaction spans both queries, so the balance and the list of adjustments come from
  // the same state even if a writer commits between them.
  auto reading = Transaction::deferred(**connection);
  if (!reading) {
    return std::unexpected(std::move(reading.error()));
  }
  auto balance = load_point_balance_row(**connection, user_id);
  if (!balance) {
    return std::unexpected(std::move(balance.error()));
  }
  if (!*balance) {
    return std::optional<PointBalanceWithAdjustments>{};
  }
  auto adjustments = read_point_adjustments(**connection, user_id, limit);
  if (!adjustments) {
    return std::unexpected(std::move(adjustments.error()));
  }
  return PointBalanceWithAdjustments{std::move(**balance), std::move(*adjustments)};
}

std::expected<std::optional<std::string>, PointError>
DatabasePointStore::read_user_name(std::string_view user_id) const {
  auto connection = connect();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  return read_point_user_name(*connection, user_id);
}

// Reads the stored row with its revision, whereas load_settings returns the copy in memory and
// needs no connection.
std::expected<std::optional<StoredPointSettings>, PointError>
DatabasePointStore::load_stored_settings() const {
  auto connection = connect();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  return load_point_settings(**connection);
}

std::expected<StoredPointSettings, PointError>
DatabasePointStore::save_point_settings(std::int64_t expected_revision,
                                        const PointSettings& settings) const {
  auto connection = connect();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  // The qualifier is needed: inside the class the plain name finds this member, which hides the
  // free function of the same name.
  auto saved = kestrum::save_point_settings(**connection, expected_revision, settings);
  if (saved) {
    const std::lock_guard lock(settings_mutex_);
    // Two saves may commit in either order of reaching this lock: the higher revision
    // is the later commit.
    if (!settings_ || settings_->revision < saved->revision) {
      // If revision 8 reaches the lock before revision 7, the copy becomes 8 and the late 7 leaves
      // it alone. A failed save does not touch the copy.
      settings_ = *saved;
    }
  }
  return saved;
}

std::expected<std::optional<PointSettings>, PointError> DatabasePointStore::load_settings() const {
  const std::lock_guard lock(settings_mutex_);
  if (!settings_) {
    return std::optional<PointSettings>{};
  }
  return std::optional<PointSettings>(settings_->settings);
}

// The name is lowercased before the lookup, so its case does not matter to callers; apply_deltas
// does the same and must stay in step. An unknown name is an error here, not an empty result.
std::expected<std::string, PointError>
DatabasePointStore::account_id(std::string_view account) const {
  auto connection = connect();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto id = find_point_account_id(*connection, encoding::unicode_lowercase(account));
  if (!id) {
    return std::unexpected(std::move(id.error()));
  }
  if (!*id) {
    return std::unexpected(point_error_of(PointError::Kind::AccountNotFound));
  }
  return std::move(**id);
}

std::expected<std::int64_t, PointError>
DatabasePointStore::apply_login_floor(std::string_view account, std::int64_t floor) const {
  auto id = account_id(account);
  if (!id) {
    return std::unexpected(std::move(id.error()));
  }
  return raise_point_balance(*id, floor);
}

std::expected<std::int64_t, PointError>
DatabasePointStore::read_balance(std::string_view account) const {
  auto id = account_id(account);
  if (!id) {
    return std::unexpected(std::move(id.error()));
  }
  auto row = read_point_balance(*id);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  // The id lookup and this read use separate leases and no shared transaction, so the account may
  // be gone by now even though its id was just found.
  if (!*row) {
    return std::unexpected(point_error_of(PointError::Kind::AccountNotFound));
  }
  return (*row)->balance;
}

std::expected<void, PointError> DatabasePointStore::apply_delta(std::string_view account,
                                                                std::int64_t delta) const {
  auto id = account_id(account);
  if (!id) {
    return std::unexpected(std::move(id.error()));
  }
  auto applied = apply_point_delta(*id, delta);
  if (!applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return {};
}

// Answers stand in the order of the credits, one for each. A batch of fewer than two, a failed
// lease or a failed transaction goes to the base class's apply_deltas with the full list, and
// answers gathered here are then dropped.
std::vector<std::expected<void, PointError>>
DatabasePointStore::apply_deltas(std::span<const PointCredit> credits) const {
  if (credits.size() < 2) {
    return PointStore::apply_deltas(credits);
  }
  auto connection = connect();
  if (!connection) {
    return PointStore::apply_deltas(credits);
  }
  // A default std::expected<void, PointError> is a success, so only failures need to be filled in
  // below.
  std::vector<std::expected<void, PointError>> answers(credits.size());
  // Each credit's account and owner, looked up before the write lock as apply_delta
  // does; a credit without one keeps its error as its answer.
  std::vector<CreditTarget> targets;
  targets.reserve(credits.size());
  for (std::size_t i = 0; i < credits.size(); ++i) {
    auto id = find_point_account_id(*connection, encoding::unicode_lowercase(credits[i].account));
    if (!id) {
      answers[i] = std::unexpected(std::move(id.error()));
      continue;
    }
    if (!*id) {
      answers[i] = std::unexpected(point_error_of(PointError::Kind::AccountNotFound));
      continue;
    }
    auto remote = check_balance_owner(*connection, **id);
    if (!remote) {
      answers[i] = std::unexpected(std::move(remote.error()));
      continue;
    }
    // For three credits of which the second names an unknown account, the targets hold indexes 0
    // and 2, and answers[1] is already AccountNotFound.
    targets.push_back(CreditTarget{i, std::move(**id), *remote});
  }
  // With no account left to credit, the write lock is not taken at all.
  if (targets.empty()) {
    return answers;
  }
  std::vector<BalanceNotice> notices;
  if (!credit_in_one_transaction(*connection, credits, targets, answers, notices)) {
    // Rolled back, so nothing of the batch was written.
    return PointStore::apply_deltas(credits);
  }
  // Reached only after the commit, so the observer is called outside the transaction and in the
  // order in which the credits were applied.
  for (const BalanceNotice& notice : notices) {
    if (notice.forwarded) {
      notify_forwarded(notice.user_id, notice.name, notice.delta, notice.balance);
    } else {
      notify_changed(notice.name);
    }
  }
  return answers;
}

// Resolves both names before any points move, so an unknown receiver fails without touching the
// sender; transfer_points then reads both balances afresh under its lock.
std::expected<PointStore::TransferBalances, PointError>
DatabasePointStore::transfer(std::string_view from, std::string_view to,
                             std::int64_t amount) const {
  auto sender = account_id(from);
  if (!sender) {
    return std::unexpected(std::move(sender.error()));
  }
  auto receiver = account_id(to);
  if (!receiver) {
    return std::unexpected(std::move(receiver.error()));
  }
  return transfer_points(*sender, *receiver, amount);
}

} // namespace kestrum
