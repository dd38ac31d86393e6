#pragma once

// DatabasePointStore: the points service over the main database. It owns every change
// to a balance in `point_accounts`; each operation leases a connection of its own
// (Database::lease_connection: a credit per channel line must not open one, and parse
// the schema, each time) and does all its reads and writes of a change in one IMMEDIATE
// transaction, so concurrent changes are serialised by SQLite and none is lost.
//
// A linked server may hold a user's balance instead of this one: the store asks its
// observer (none: every balance is held here) before a change, writes nothing for such
// an account and forwards the change instead. Observer calls are made only after the
// transaction has ended, and only for changes that took effect.
//
// The settings are kept in memory: loaded when the store is built and replaced after
// each committed save, so the per-message paths read no database. A changed document
// from anywhere else (import, restore) comes with a restart.
//
// Every operation blocks on SQLite: callers on tasks run them on the blocking-work pool.
// Thread-safe.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/accounts/point_balance.hpp"
#include "persistence/database/database.hpp"
#include "persistence/points/point_store.hpp"
#include "points/point_balance_port.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

struct PointDelta {
  bool unchanged = false;
  std::int64_t balance = 0;
  friend bool operator==(const PointDelta&, const PointDelta&) = default;
};

struct PointAdjustment {
  bool unchanged = false;
  std::int64_t balance = 0;
  std::string user_name;
  friend bool operator==(const PointAdjustment&, const PointAdjustment&) = default;
};

struct LinkedBalanceOutcome {
  bool ignored = false;
  std::int64_t balance = 0; // the balance in effect afterwards
  friend bool operator==(const LinkedBalanceOutcome&, const LinkedBalanceOutcome&) = default;
};

struct PointBalanceWithAdjustments {
  PointBalance balance;
  std::vector<PointAdjustmentRecord> adjustments;
  friend bool operator==(const PointBalanceWithAdjustments&,
                         const PointBalanceWithAdjustments&) = default;
};

class DatabasePointStore final : public PointStore {
public:
  // Loads the settings once; an unusable or unreadable document leaves them none (the
  // readers then log "settings-read" and leave points off), as it stays until a save.
  DatabasePointStore(Database database, std::shared_ptr<PointBalanceObserver> observer);

  // The balance moves by `delta`, but a charge never takes it below the floor
  // (-negativeLimit) and a balance already below the floor is neither lowered nor
  // raised by a charge: new = max(old + delta, min(old, floor)). InvalidSettings without
  // usable stored settings, ArithmeticOverflow when old + delta does not fit.
  [[nodiscard]] std::expected<PointDelta, PointError>
  apply_point_delta(std::string_view user_id, std::int64_t delta) const;
  // old + delta without a floor: for deltas a linked server sends for an account here.
  [[nodiscard]] std::expected<PointDelta, PointError>
  apply_point_delta_without_floor(std::string_view user_id, std::int64_t delta) const;
  // The balance raised to at least `minimum`; the resulting balance.
  [[nodiscard]] std::expected<std::int64_t, PointError>
  raise_point_balance(std::string_view user_id, std::int64_t minimum) const;
  // Moves `amount` from sender to receiver: NegativeAmount below 0; InsufficientBalance
  // when the sender has less (the floor's allowance is not for giving away). To oneself
  // nothing is written. The two balances afterwards.
  [[nodiscard]] std::expected<TransferBalances, PointError>
  transfer_points(std::string_view sender_id, std::string_view receiver_id,
                  std::int64_t amount) const;
  // An administrator's change, never clamped: a debit that ends below the floor is
  // NegativeBalance, a credit is taken even when the result is still below it. Writes
  // its own audit_events row in the same transaction (not for a zero delta).
  [[nodiscard]] std::expected<PointAdjustment, PointError>
  adjust_point_balance(std::string_view user_id, std::int64_t delta, std::string_view actor,
                       std::string_view reason) const;
  // A balance a linked server reports. With a time (Unix milliseconds), the pair is
  // taken when it differs from the stored one and, with `newer_only`, only when it is
  // newer; without a time the balance is taken as of now. Never calls the observer: a
  // balance received from a link is not published again.
  [[nodiscard]] std::expected<LinkedBalanceOutcome, PointError>
  apply_linked_point_balance(std::string_view user_id, std::int64_t balance,
                             std::optional<std::int64_t> remote_millis, bool newer_only) const;

  [[nodiscard]] std::expected<std::optional<PointBalance>, PointError>
  read_point_balance(std::string_view user_id) const;
  [[nodiscard]] std::expected<std::optional<std::string>, PointError>
  read_user_name(std::string_view user_id) const;
  // The stored balance (none without a row) with the newest `limit` administrators'
  // adjustments of the account, newest first, read in one transaction.
  [[nodiscard]] std::expected<std::optional<PointBalanceWithAdjustments>, PointError>
  read_point_balance_with_adjustments(std::string_view user_id, std::int64_t limit) const;

  // The settings as stored now, read on a connection of its own (load_point_settings).
  [[nodiscard]] std::expected<std::optional<StoredPointSettings>, PointError>
  load_stored_settings() const;
  // save_point_settings on a connection of its own; the memory copy follows a commit.
  [[nodiscard]] std::expected<StoredPointSettings, PointError>
  save_point_settings(std::int64_t expected_revision, const PointSettings& settings) const;

  // The runtime's interface: registered account names resolved to their present
  // account (AccountNotFound when there is none).
  [[nodiscard]] std::expected<std::optional<PointSettings>, PointError>
  load_settings() const override;
  [[nodiscard]] std::expected<std::int64_t, PointError>
  apply_login_floor(std::string_view account, std::int64_t floor) const override;
  [[nodiscard]] std::expected<std::int64_t, PointError>
  read_balance(std::string_view account) const override;
  [[nodiscard]] std::expected<void, PointError> apply_delta(std::string_view account,
                                                            std::int64_t delta) const override;
  // The same credits in one write transaction on one connection: the owner checks first
  // (they may ask the link layer), then every row read, changed and written under one
  // write lock, and the observer told after the commit, in the credits' order. A step
  // that fails for the whole transaction (the write lock, the settings, a write, the
  // commit) rolls it back and the credits are applied one by one instead, so each still
  // gets the answer apply_delta gives it.
  [[nodiscard]] std::vector<std::expected<void, PointError>>
  apply_deltas(std::span<const PointCredit> credits) const override;
  [[nodiscard]] std::expected<TransferBalances, PointError>
  transfer(std::string_view from, std::string_view to, std::int64_t amount) const override;

  [[nodiscard]] const Database& database() const noexcept { return database_; }

private:
  // A connection leased from the database's cache, with the statements kept on it.
  [[nodiscard]] std::expected<ConnectionLease, PointError> connect() const;
  // Whether a linked server holds the balance (false without an observer or user row).
  [[nodiscard]] std::expected<bool, PointError> check_balance_owner(ConnectionLease& connection,
                                                                    std::string_view user_id) const;
  [[nodiscard]] std::expected<std::string, PointError> account_id(std::string_view account) const;
  // A one-account write under way: the leased connection, whether a linked server holds
  // the balance, the BEGIN IMMEDIATE scope (rolled back unless committed), the settings
  // floor when it was asked for, and the account's row read under the write lock.
  struct AccountWrite {
    ConnectionLease connection;
    bool remote = false;
    Transaction transaction;
    std::optional<std::int64_t> floor;
    PointAccountRow row;
  };
  // The owner check runs before the write lock is taken: it may ask the link layer.
  [[nodiscard]] std::expected<AccountWrite, PointError>
  begin_account_write(std::string_view user_id, bool settings_floor) const;
  // The new balance of a one-account change from the old one, the operation's amount and
  // the floor (read only when the operation asks for it).
  using BalanceRule = std::expected<std::int64_t, PointError> (*)(std::int64_t old,
                                                                  std::int64_t amount,
                                                                  std::optional<std::int64_t> floor);
  // The one-account changes' common body: reads, applies `rule`, writes or forwards.
  [[nodiscard]] std::expected<PointDelta, PointError>
  move_balance(std::string_view user_id, std::int64_t amount, BalanceRule rule,
               bool settings_floor) const;
  void notify_changed(std::string_view name) const;
  void notify_forwarded(std::string_view user_id, std::string_view name, std::int64_t delta,
                        std::int64_t balance) const;

  Database database_;
  std::shared_ptr<PointBalanceObserver> observer_;
  mutable std::mutex settings_mutex_;
  mutable std::optional<StoredPointSettings> settings_;
};

} // namespace kestrum
