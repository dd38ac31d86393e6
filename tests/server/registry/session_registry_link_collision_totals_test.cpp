// An eviction for a linked server settles the evicted terminals' transfer totals as
// ending them one after another would, and only when it is settled.

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "registry/session_registry.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

class LinkEvictionTotalsTest : public ::testing::Test, public RegistryHarness {
protected:
  testing::AccountDatabase db;
  std::shared_ptr<FakeTransferDirectory> transfers = std::make_shared<FakeTransferDirectory>();

  LinkEvictionTotalsTest() {
    registry = std::make_shared<SessionRegistry>(db.database(), clock);
    db.add_account(1, "mia");
  }
  static AccountRef mia_account() {
    const std::string id = testing::test_id(1);
    AccountRef ref{};
    std::copy(id.begin(), id.end(), ref.begin());
    return ref;
  }
  std::pair<std::int64_t, std::int64_t> stored_totals() {
    const auto d = query_int64(db.connection(), "SELECT downloads FROM user_link_sync");
    const auto u = query_int64(db.connection(), "SELECT uploads FROM user_link_sync");
    return {d.value_or(-1), u.value_or(-1)};
  }
  TestLogin mia(std::uint64_t downloads, std::uint64_t uploads) {
    return {.name = "Mia",
            .account = mia_account(),
            .counters = {.total_downloads = downloads, .total_uploads = uploads, .observed = true}};
  }
  LinkCollisionGuard prepare(const std::vector<std::string>& names) {
    auto guard = reg().prepare_link_collisions(names, db.database().path());
    EXPECT_TRUE(guard.has_value());
    return std::move(guard.value());
  }
};

TEST_F(LinkEvictionTotalsTest, EveryTerminalStoresItsTotalsOnlyOnceSettled) {
  (void)login(mia(10, 20));
  (void)login(mia(11, 21));
  const std::vector<std::string> names = {"mia"};
  LinkCollisionGuard guard = prepare(names);
  reg().commit_link_collisions(guard);
  EXPECT_FALSE(reg().is_name_taken("mia"));
  EXPECT_EQ(stored_totals(), (std::pair<std::int64_t, std::int64_t>{3, 4})); // not yet
  reg().settle_link_collisions(std::move(guard));
  // Without a user directory each terminal stores its own figures, the later last.
  EXPECT_EQ(stored_totals(), (std::pair<std::int64_t, std::int64_t>{11, 21}));
}

TEST_F(LinkEvictionTotalsTest, AUserTheDirectoryKnowsIsCarriedByItsLastTerminalOnly) {
  ASSERT_TRUE(reg().install_transfer_directory(transfers));
  transfers->views.emplace("mia", NetworkUserTransferView{});
  (void)login(mia(10, 20));
  (void)login(mia(12, 22));
  const std::vector<std::string> names = {"Mia"};
  reg().apply_link_collisions(prepare(names));
  ASSERT_EQ(transfers->carries.size(), 1u);
  EXPECT_EQ(transfers->carries[0].first, "mia");
  // Measured against the totals the user started from here (its first terminal's).
  EXPECT_EQ(transfers->carries[0].second, (CarriedTransferRecord{10, 20, 2, 2, 12, 22}));
  EXPECT_EQ(stored_totals(), (std::pair<std::int64_t, std::int64_t>{3, 4}));
}

TEST_F(LinkEvictionTotalsTest, ADroppedPreparationStoresNothing) {
  (void)login(mia(10, 20));
  const std::vector<std::string> names = {"mia"};
  { LinkCollisionGuard guard = prepare(names); }
  EXPECT_TRUE(reg().is_name_taken("mia"));
  EXPECT_EQ(stored_totals(), (std::pair<std::int64_t, std::int64_t>{3, 4}));
}

TEST_F(LinkEvictionTotalsTest, EachCommittedTerminalIsToldEndedOnlyTheLastAsTheUsersEnd) {
  const SessionHandle first = login(mia(10, 20));
  const SessionHandle second = login(mia(11, 21));
  (void)reserve_only("ann");
  const auto sink = std::make_shared<FakeLifecycleSink>(1);
  reg().set_lifecycle_sink(sink);
  const std::vector<std::string> names = {"mia", "ann"};
  // Two ended events, one place: refused before anything changes.
  auto refused = reg().prepare_link_collisions(names, db.database().path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SessionRegistryError::LifecycleBackpressure);
  EXPECT_EQ(sink->free_slots(), 1u);
  EXPECT_TRUE(reg().is_name_taken("mia"));

  sink->add_slots(1);
  reg().apply_link_collisions(prepare(names));
  const std::vector<SessionLifecycleEvent> sent = sink->sent();
  std::vector<std::pair<SessionHandle, bool>> ended;
  for (const SessionLifecycleEvent& event : sent) {
    const auto* logout = std::get_if<SessionLogoutEvent>(&event);
    ASSERT_NE(logout, nullptr);
    EXPECT_EQ(logout->identity.name, "Mia");
    ended.emplace_back(logout->handle, logout->last_terminal);
  }
  // The reservation had no login to end.
  EXPECT_EQ(ended, (std::vector<std::pair<SessionHandle, bool>>{{first, false}, {second, true}}));
}

} // namespace
} // namespace kestrum
