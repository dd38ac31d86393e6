#pragma once

// The linked point balance hook: a linked server reports the point balance of a
// registered user; the hook takes it only from the link that owns the user's online
// presence (unless the report says the owner check does not apply), finds the local
// account of the nick and stores the balance, where the newer update time wins.
//
// Outcomes are silent or one line on standard error:
//   "KESTRUM_POINTS_DEGRADED error_id=link-balance-account"  the account lookup failed
//   "KESTRUM_POINTS_DEGRADED error_id=link-balance"          the store failed otherwise
// Silently ignored: kIgnoredVariant (5), a nick online locally, offline or owned by another link, a
// nick without a local account, and the store's AccountNotFound and AccountInactive.
// Nothing is sent back over the link. (The presence lookup takes plain mutexes, which
// cannot be poisoned here, so the "link-balance-owner" report of a failed lookup never
// arises.)
//
// The two store operations block on the database; the hook runs them on the
// blocking-work pool, never on the link's task. Thread-safe as its stores are.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "delivery/directory/user_directory.hpp"
#include "persistence/database/database.hpp"
#include "persistence/passwords/secret_bytes.hpp"
#include "persistence/points/point_error.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "points/point_store.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

// A balance report as the link receive side decodes it.
struct LinkedPointBalanceReport {
  static constexpr std::uint8_t kIgnoredVariant = 5;

  std::uint8_t variant = 0;
  std::string nick;
  bool owner_check_skipped = false;
  std::int64_t sending_link = 0;
  SecretBytes credential_selector; // handed on to the account lookup; wiped with the report
  std::int64_t balance = 0;
  std::optional<std::int64_t> update_time; // the remote update time, as it came
};

// The account and point store operations the hook uses, as the linked-server repository
// offers them over its database. Blocking; each opens its own connection.
class LinkedPointBalanceStore {
public:
  virtual ~LinkedPointBalanceStore() = default;
  // The local account of the nick for link sync with this credential selector; none
  // when there is no such account.
  [[nodiscard]] virtual std::expected<std::optional<AccountRef>, AccountStoreError>
  load_link_sync_credentials(std::string_view nick, std::string_view credential_selector) = 0;
  // Stores the balance in one transaction; the newer update time wins.
  [[nodiscard]] virtual std::expected<void, PointError>
  apply_linked_point_balance(const AccountRef& user, std::int64_t balance,
                             std::optional<std::int64_t> update_time, bool owner_check_skipped) = 0;
  // Adds a delta a link reported to the balance of an account held here (no floor).
  [[nodiscard]] virtual std::expected<void, PointError>
  apply_linked_point_delta(const AccountRef& user, std::int64_t delta) = 0;
};

// The store the link side uses over the main database. The account lookup is the link
// credential check (persistence/links/link_credential_check.hpp): the report's credential
// selector is the credential the peer presents for the nick. Balances go through the
// point store (DatabasePointStore); a report's flag is its newer-only flag. A delta changes
// a balance held here, so it goes through a store with the balance observer: the new balance
// is published to the links like any local change, and the server that sent the delta stops
// showing its own stale copy.
class MainDatabaseLinkedPointBalanceStore final : public LinkedPointBalanceStore {
public:
  explicit MainDatabaseLinkedPointBalanceStore(
      Database database, std::shared_ptr<PointBalanceObserver> observer = nullptr)
      : database_(database), points_(database, nullptr),
        delta_points_(std::move(database), std::move(observer)) {}

  [[nodiscard]] std::expected<std::optional<AccountRef>, AccountStoreError>
  load_link_sync_credentials(std::string_view nick, std::string_view credential_selector) override;
  [[nodiscard]] std::expected<void, PointError>
  apply_linked_point_balance(const AccountRef& user, std::int64_t balance,
                             std::optional<std::int64_t> update_time,
                             bool owner_check_skipped) override;
  [[nodiscard]] std::expected<void, PointError> apply_linked_point_delta(const AccountRef& user,
                                                                         std::int64_t delta) override;

private:
  Database database_;
  // No observer: a balance received from a link is not published again.
  DatabasePointStore points_;
  DatabasePointStore delta_points_;
};

// Applies one report as described above. `store` must outlive the returned task.
boost::asio::awaitable<void> apply_linked_point_balance_report(BlockingPool& pool,
                                                               LinkedPointBalanceStore& store,
                                                               const UserDirectory& directory,
                                                               LinkedPointBalanceReport report);

} // namespace kestrum
