#include "links/session_hooks.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/link_runtime.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

class RecordingLinkHook final : public LinkHook {
public:
  void queue_user_update(std::string_view user_name) override {
    queued.emplace_back(user_name);
  }
  void sync_user(std::string_view user_name) override { synced.emplace_back(user_name); }
  boost::asio::awaitable<bool> remote_wallop(std::uint8_t, std::string) override {
    co_return true;
  }
  std::vector<std::string> queued;
  std::vector<std::string> synced;
};

class SessionHooksTest : public ::testing::Test, public RegistryHarness {
protected:
  SessionHooksTest() { runtime.registry = registry; }
  SessionRuntime runtime;
};

TEST_F(SessionHooksTest, NotifiesOnlyTheLiveHookThatWasInstalledLast) {
  notify_user_update_hook(runtime, "alice"); // empty slot: nothing

  auto first = std::make_shared<RecordingLinkHook>();
  auto second = std::make_shared<RecordingLinkHook>();
  install_user_update_hook(runtime, first);
  install_user_update_hook(runtime, second);
  notify_user_update_hook(runtime, "alice");
  EXPECT_TRUE(first->synced.empty());
  EXPECT_EQ(second->synced, std::vector<std::string>{"alice"});

  // A copy of the runtime shares the slot; a dropped link runtime counts as empty.
  const SessionRuntime copy = runtime;
  second.reset();
  notify_user_update_hook(copy, "bob");
  EXPECT_TRUE(first->synced.empty());
}

TEST_F(SessionHooksTest, SessionUpdateNamesTheSessionsUser) {
  auto hook = std::make_shared<RecordingLinkHook>();
  install_user_update_hook(runtime, hook);
  const SessionHandle alice = login({.name = "Alice"});
  notify_user_update_for_session(runtime, alice);
  notify_user_update_for_session(runtime, SessionHandle{test_session_id(99), 1}); // gone
  EXPECT_EQ(hook->queued, std::vector<std::string>{"Alice"});
  EXPECT_TRUE(hook->synced.empty());
}

TEST_F(SessionHooksTest, SettleDeadlineMovesOnlyAnExistingEntry) {
  ForceEnterSettings settings;
  settings.share_settle_secs = 30;
  runtime.force_enter.store(settings);
  const SessionHandle with_entry{test_session_id(1), 1};
  const SessionHandle without_entry{test_session_id(2), 1};
  const auto long_ago = std::chrono::steady_clock::now() - std::chrono::hours(1);
  runtime.settle_deadlines->entries[with_entry] = long_ago;

  const auto before = std::chrono::steady_clock::now();
  refresh_share_settle_deadline(runtime, with_entry);
  {
    const ShareSettleMark mark = share_settle_guard(runtime, without_entry);
  }
  ASSERT_EQ(runtime.settle_deadlines->entries.size(), 1U);
  const auto deadline = runtime.settle_deadlines->entries.at(with_entry);
  EXPECT_GE(deadline, before + std::chrono::seconds(30));
  EXPECT_LE(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

TEST_F(SessionHooksTest, PruneKeepsTheBoundaryAndLiveSessions) {
  constexpr std::uint64_t kNow = 1'000'000;
  constexpr std::uint64_t kBound = 600;
  runtime.min_share_stamps->stamps = {
      {"exactly-bound", kNow - kBound},
      {"one-earlier", kNow - kBound - 1},
      {"fresh", kNow - 5},
      {"future", kNow + 100},
  };
  const SessionHandle live = login({.name = "live"});
  const SessionHandle gone{test_session_id(77), 3};
  runtime.min_share_states->sessions = {{live, {}}, {gone, {}}};

  prune_share_tracking(runtime, kNow, kBound);

  std::vector<std::string> kept;
  for (const auto& [key, stamp] : runtime.min_share_stamps->stamps) {
    kept.push_back(key);
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"exactly-bound", "fresh", "future"}));
  ASSERT_EQ(runtime.min_share_states->sessions.size(), 1U);
  EXPECT_TRUE(runtime.min_share_states->sessions.contains(live));
}

} // namespace
} // namespace kestrum
