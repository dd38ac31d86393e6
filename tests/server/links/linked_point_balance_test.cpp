#include "links/linked_point_balance.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

class PresenceDirectory final : public UserDirectory {
public:
  UserPresence presence;
  std::optional<NetworkUserView> lookup_network_user(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<RemoteLocation> remote_locations(std::string_view) const override { return {}; }
  UserPresence find_user_presence(std::string_view) const override { return presence; }
};

class RecordingStore final : public LinkedPointBalanceStore {
public:
  struct Applied {
    AccountRef user;
    std::int64_t balance;
    std::optional<std::int64_t> update_time;
    bool owner_check_skipped;
    friend bool operator==(const Applied&, const Applied&) = default;
  };

  std::expected<std::optional<AccountRef>, AccountStoreError> account = test_account(7);
  std::expected<void, PointError> stored;
  std::vector<Applied> applied;
  std::vector<std::thread::id> threads;
  std::vector<std::string> asked;

  std::expected<std::optional<AccountRef>, AccountStoreError>
  load_link_sync_credentials(std::string_view nick, std::string_view selector) override {
    threads.push_back(std::this_thread::get_id());
    asked.push_back(fmt::format("{} {}", nick, selector));
    return account;
  }
  std::expected<void, PointError>
  apply_linked_point_balance(const AccountRef& user, std::int64_t balance,
                             std::optional<std::int64_t> update_time, bool skipped) override {
    applied.push_back({user, balance, update_time, skipped});
    return stored;
  }
  std::expected<void, PointError> apply_linked_point_delta(const AccountRef&,
                                                           std::int64_t) override {
    return {};
  }
};

TEST(LinkedPointBalance, OnlyTheOwningLinkReachesTheStore) {
  using Kind = UserPresence::Kind;

  struct Case {
    const char* name;
    std::uint8_t variant = 1;
    bool skipped = false;
    UserPresence presence{Kind::Remote, 4};
    std::expected<std::optional<AccountRef>, AccountStoreError> account = test_account(7);
    std::expected<void, PointError> stored{};
    bool expect_lookup = true;
    bool expect_store = true;
    std::vector<std::string> lines{};
  };
  const std::vector<Case> cases = {
      {.name = "owning link"},
      {.name = "variant 5", .variant = 5, .expect_lookup = false, .expect_store = false},
      {.name = "online locally",
       .presence = {Kind::Local, 0},
       .expect_lookup = false,
       .expect_store = false},
      {.name = "other link",
       .presence = {Kind::Remote, 9},
       .expect_lookup = false,
       .expect_store = false},
      {.name = "not online",
       .presence = {Kind::NotOnline, 0},
       .expect_lookup = false,
       .expect_store = false},
      {.name = "owner check skipped, not online",
       .skipped = true,
       .presence = {Kind::NotOnline, 0}},
      {.name = "no local account", .account = std::optional<AccountRef>{}, .expect_store = false},
      {.name = "account lookup fails",
       .account = std::unexpected(AccountStoreError{}),
       .expect_store = false,
       .lines = {"KESTRUM_POINTS_DEGRADED error_id=link-balance-account\n"}},
      {.name = "point account missing",
       .stored = std::unexpected(PointError::of(PointError::Kind::AccountNotFound))},
      {.name = "point account inactive",
       .stored = std::unexpected(PointError::of(PointError::Kind::AccountInactive))},
      {.name = "store busy",
       .stored = std::unexpected(PointError::of(PointError::Kind::DatabaseBusy)),
       .lines = {"KESTRUM_POINTS_DEGRADED error_id=link-balance\n"}},
  };
  BlockingPool pool(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    PresenceDirectory directory;
    directory.presence = c.presence;
    RecordingStore store;
    store.account = c.account;
    store.stored = c.stored;
    std::vector<std::string> lines;
    const ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });

    LinkedPointBalanceReport report{.variant = c.variant,
                                    .nick = "Alice",
                                    .owner_check_skipped = c.skipped,
                                    .sending_link = 4,
                                    .credential_selector = SecretBytes::copy_of("sel"),
                                    .balance = 120,
                                    .update_time = 1700000000};
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      co_await apply_linked_point_balance_report(pool, store, directory, std::move(report));
    });

    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(store.asked.size(), c.expect_lookup ? 1u : 0u);
    if (c.expect_lookup) {
      EXPECT_EQ(store.asked[0], "Alice sel");
      EXPECT_NE(store.threads[0], std::this_thread::get_id()) << "database work runs on the pool";
    }
    if (c.expect_store) {
      ASSERT_EQ(store.applied.size(), 1u);
      EXPECT_EQ(store.applied[0],
                (RecordingStore::Applied{test_account(7), 120, 1700000000, c.skipped}));
    } else {
      EXPECT_TRUE(store.applied.empty());
    }
  }
}

} // namespace
} // namespace kestrum

namespace kestrum {
namespace {

TEST(MainDatabaseLinkedPointBalanceStore, FindsTheAccountByItsLinkCredentialAndStoresTheBalance) {
  testing::AccountDatabase db;
  db.add_account(1, "Alice");
  auto cipher = get_or_create_application_secret(db.database()).value();
  db.exec("UPDATE user_link_sync SET password_ciphertext = " +
          testing::blob_literal(seal_secret(cipher, "secret").value()) +
          ", credential_encoding = 'raw'");
  MainDatabaseLinkedPointBalanceStore store(db.database());

  EXPECT_EQ(store.load_link_sync_credentials("ALICE", encode_legacy_password("secret")).value(),
            std::optional<AccountRef>(testing::account(1)));
  EXPECT_EQ(store.load_link_sync_credentials("alice", "secret").value(), std::nullopt);
  db.add_points(1, 0, "1970-01-01T00:00:02.000Z");
  // Newer only: an older report is ignored, a newer one taken; a delta has no floor.
  EXPECT_TRUE(store.apply_linked_point_balance(testing::account(1), 5, 1000, true).has_value());
  EXPECT_EQ(testing::number(db, "SELECT balance FROM point_accounts"), 0);
  EXPECT_TRUE(store.apply_linked_point_balance(testing::account(1), 5, 3000, true).has_value());
  EXPECT_EQ(testing::number(db, "SELECT balance FROM point_accounts"), 5);
  EXPECT_TRUE(store.apply_linked_point_delta(testing::account(1), -8).has_value());
  EXPECT_EQ(testing::number(db, "SELECT balance FROM point_accounts"), -3);
  EXPECT_EQ(store.apply_linked_point_balance(testing::account(2), 5, std::nullopt, true).error().kind,
            PointError::Kind::AccountNotFound);
}

} // namespace
} // namespace kestrum
