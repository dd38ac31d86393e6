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
#include "server/registry/stored_totals_harness.hpp"

namespace kestrum {
namespace {

class LinkEvictionTotalsTest : public ::testing::Test, public StoredTotalsHarness {
protected:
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
  ASSERT_TRUE(reg().install_transfer_directory(directory));
  directory->views.emplace("mia", NetworkUserTransferView{});
  (void)login(mia(10, 20));
  (void)login(mia(12, 22));
  const std::vector<std::string> names = {"Mia"};
  reg().apply_link_collisions(prepare(names));
  ASSERT_EQ(directory->carries.size(), 1u);
  EXPECT_EQ(directory->carries[0].first, "mia");
  // Measured against the totals the user started from here (its first terminal's).
  EXPECT_EQ(directory->carries[0].second, (CarriedTransferRecord{{10, 20, 2, 2}, 12, 22}));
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
