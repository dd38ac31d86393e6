// The registry's removal hook on the share side: a removed session's share ends once,
// whoever comes first (the hook's task or the close sequence's own withdrawal), a share
// with a takeover token is held rather than ended, and the hook keeps nothing alive.

#include "shares/runtime/share_session_cleanup.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "registry/session_registry.hpp"
#include "server/shares/share_catalogue_fixture.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "server/support/share_runtime_fixture.hpp"
#include "shares/runtime/share_session.hpp"

namespace kestrum {
namespace {

using namespace share_command;
using testing::share_session;

class ShareSessionCleanupTest : public ::testing::Test {
protected:
  std::shared_ptr<ShareSession> open_tracked(const SessionHandle& session) {
    auto opened = open_login_share(fx.shared_services(), session, "alice");
    EXPECT_TRUE(opened.has_value());
    fx.admit_request(session);
    auto state = std::make_shared<ShareSession>(std::move(*opened));
    cleanup->track(session, state);
    return state;
  }
  std::size_t ends() { return fx.scripted().seen_of<EndSession>().size(); }
  std::size_t holds() { return fx.scripted().seen_of<HoldSession>().size(); }

  std::vector<std::string> lines;
  ScopedDiagnosticSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
  testing::ShareRuntimeFixture fx;
  std::shared_ptr<ShareSessionCleanup> cleanup = std::make_shared<ShareSessionCleanup>(fx.runtime());
};

TEST_F(ShareSessionCleanupTest, ARemovedSessionsShareEndsOnceWhoeverComesFirst) {
  // Removed from outside: the hook's task ends the share; the session's later close
  // finds it ended.
  std::shared_ptr<ShareSession> removed = open_tracked(share_session(1));
  cleanup->session_removed(share_session(1));
  EXPECT_EQ(ends(), 0U) << "never inline";
  fx.drive_until([&] { return ends() == 1; });
  EXPECT_FALSE(removed->shares()->registered());
  EXPECT_EQ(removed->withdraw(), std::nullopt);

  // The close sequence: the removal, then its own withdrawal before the task runs.
  std::shared_ptr<ShareSession> closing = open_tracked(share_session(2));
  cleanup->session_removed(share_session(2));
  EXPECT_EQ(closing->withdraw(), std::nullopt);
  fx.settle();
  EXPECT_EQ(ends(), 2U);
  EXPECT_TRUE(lines.empty()) << lines.front();

  // A second removal, or one of a session never tracked, does nothing.
  cleanup->session_removed(share_session(2));
  cleanup->session_removed(share_session(3));
  fx.settle();
  EXPECT_EQ(ends(), 2U);
  EXPECT_EQ(cleanup->tracked(), 0U);
}

TEST_F(ShareSessionCleanupTest, AShareWithATakeoverTokenIsHeldNotEnded) {
  std::shared_ptr<ShareSession> state = open_tracked(share_session(1));
  state->shares()->mark_takeover_issued();
  cleanup->session_removed(share_session(1));
  fx.drive_until([&] { return holds() == 1; });
  fx.settle();
  EXPECT_EQ(ends(), 0U);
  EXPECT_EQ(state->withdraw(), std::nullopt);
  fx.settle();
  EXPECT_EQ(holds(), 1U);
}

TEST_F(ShareSessionCleanupTest, TheHookKeepsNoShareAlive) {
  // A share dropped by its session ended with the drop; the removal finds nothing.
  (void)open_tracked(share_session(1));
  fx.settle();
  EXPECT_EQ(ends(), 1U);
  EXPECT_EQ(cleanup->tracked(), 0U);
  cleanup->session_removed(share_session(1));
  fx.settle();
  EXPECT_EQ(ends(), 1U);
}

TEST_F(ShareSessionCleanupTest, TheRegistryCallsItsOneHookForEveryRemovedEntry) {
  SessionRegistry registry;
  EXPECT_TRUE(registry.set_removal_hook(cleanup));
  auto second = std::make_shared<ShareSessionCleanup>(fx.runtime());
  std::weak_ptr<ShareSessionCleanup> refused = second;
  EXPECT_FALSE(registry.set_removal_hook(std::move(second)));
  EXPECT_TRUE(refused.expired()) << "the refused hook is released";

  auto reserved = registry.reserve("alice", test_session_id(900), 0);
  ASSERT_TRUE(reserved.has_value());
  std::shared_ptr<ShareSession> state = open_tracked(*reserved);
  ASSERT_EQ(registry.end_session(*reserved, false), (std::expected<bool, SessionRegistryError>(true)));
  fx.drive_until([&] { return ends() == 1; });
  EXPECT_FALSE(state->shares()->registered());
}

} // namespace
} // namespace kestrum
