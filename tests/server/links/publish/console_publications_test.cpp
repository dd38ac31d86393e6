// The console identity's publications over a real link runtime: what a peer reads of a
// speed change and a rename, the console names the network publishes, and a runtime
// that is gone.

#include "links/publish/console_publications.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

class ConsolePublicationsTest : public testing::LinkRuntimeFixture {};

TEST_F(ConsolePublicationsTest, APeerReadsTheConsoleStateAndTheOldNameLeaving) {
  auto kestrum_peer = link("peer", 20, LinkSessionState::Synchronized, 1);
  auto vantrel_peer = link("old", 21, LinkSessionState::Synchronized, 1, LinkDialect::Vantrel);
  RuntimeConsoleIdentityLinks links(runtime);
  EXPECT_TRUE(run_coro(io, [&] { return links.publish_user_state_update(build_console_state_record("Desk", 3)); }));
  EXPECT_TRUE(run_coro(io, [&] { return links.publish_remote_kick("Old Desk"); }));
  // Six figures 0, the speed, one more 0; 8014 carries the name whole.
  EXPECT_EQ(runtime_test_received(*kestrum_peer),
            (std::vector<std::string>{"8017:Desk 0 0 0 0 0 0 3 0", "8014:Old Desk"}));
  EXPECT_EQ(runtime_test_received(*vantrel_peer),
            (std::vector<std::string>{"8017:Desk 0 0 0 0 0 0 3 0", "8014:Old Desk"}));

  // A name that cannot be written goes nowhere and says so.
  EXPECT_FALSE(run_coro(io, [&] { return links.publish_user_state_update(build_console_state_record("a b", 3)); }));
  EXPECT_TRUE(runtime_test_received(*kestrum_peer).empty());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KESTRUM_SERVER_LINK_USER_SYNC_DEGRADED error_id=user-update-encode\n"}));
}

TEST_F(ConsolePublicationsTest, ConsoleNamesAreEveryPublishedConsoleLowerCased) {
  runtime->with_publications([](ServerPublicationTable& table) {
    ServerPublication peer = runtime_test_publication("peer.host", 20, 0);
    peer.attached_nick = "PeerDesk";
    ServerPublication far = runtime_test_publication("far.host", 30, 20);
    far.attached_nick = "FarDesk";
    ServerPublication none = runtime_test_publication("none.host", 31, 20);
    none.attached_nick.clear();
    (void)table.install_link_publication("peer", 1, peer);
    (void)table.add_further_publication("peer", far);
    return table.add_further_publication("peer", none);
  });
  RuntimeConsoleIdentityLinks links(runtime);
  std::vector<std::string> names = run_coro(io, [&] { return links.console_names(); });
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"fardesk", "peerdesk"}));

  // Without the runtime: no names, and every publication fails.
  std::weak_ptr<ServerLinkRuntime> gone;
  RuntimeConsoleIdentityLinks orphan(gone);
  EXPECT_TRUE(run_coro(io, [&] { return orphan.console_names(); }).empty());
  EXPECT_FALSE(run_coro(io, [&] { return orphan.publish_remote_kick("Desk"); }));
  EXPECT_FALSE(run_coro(io, [&] { return orphan.publish_user_update("Desk"); }));
  EXPECT_FALSE(run_coro(io, [&] { return orphan.publish_user_state_update(build_console_state_record("Desk", 1)); }));
}

} // namespace
} // namespace kestrum::testing
