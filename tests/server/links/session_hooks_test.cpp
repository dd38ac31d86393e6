/*
 * Checks two pieces of state that session code reaches through SessionRuntime: the slot for the
 * user update hook and the share settle deadlines. The slot hands out the hook installed last for
 * as long as something else keeps it alive, and a refresh moves a deadline only for a session that
 * already has one.
 */
#include "links/session_hooks.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "links/link_runtime.hpp"
#include "server/support/recording_link_hook.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

class SessionHooksTest : public ::testing::Test, public RegistryHarness {
protected:
  SessionHooksTest() { runtime.registry = registry; }
  SessionRuntime runtime;
};

TEST_F(SessionHooksTest, OnlyTheLiveHookThatWasInstalledLastServes) {
  EXPECT_EQ(user_update_hook(runtime), nullptr) << "an empty slot";

  auto first = std::make_shared<testing::RecordingLinkHook>();
  auto second = std::make_shared<testing::RecordingLinkHook>();
  install_user_update_hook(runtime, first);
  install_user_update_hook(runtime, second);
  EXPECT_EQ(user_update_hook(runtime), second);

  // A copy of the runtime shares the slot; a dropped link runtime counts as empty.
  const SessionRuntime copy = runtime;
  // Drops the last owner, as the slot holds none. The slot must then read as empty and not return
  // to first, which is still alive.
  second.reset();
  EXPECT_EQ(user_update_hook(copy), nullptr);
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
    // Neither taking nor releasing the guard may create an entry, hence the size of 1 below.
    const ShareSettleMark mark = share_settle_guard(runtime, without_entry);
  }
  ASSERT_EQ(runtime.settle_deadlines->entries.size(), 1U);
  const auto deadline = runtime.settle_deadlines->entries.at(with_entry);
  // Clock readings on both sides of the call bound the deadline however slowly the test runs.
  EXPECT_GE(deadline, before + std::chrono::seconds(30));
  EXPECT_LE(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

} // namespace
} // namespace kestrum
