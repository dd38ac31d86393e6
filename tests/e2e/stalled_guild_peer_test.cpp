// A guild pair whose south is stopped (SIGSTOP) while north runs, with the peers' ping
// deadline shortened to seconds (KESTRUM_PEER_PING_SECONDS): north's guild peer row reads
// stalled, north writes one line naming south and tells its operators once; a search of
// north's user ends at once without south's files and a browse of a user on south ends at
// once; once south goes on, the row reads connected again (one line and one notice more)
// and the search finds south's file again, over the same session.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/guild_pair.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace stalled_guild_peer_test {
namespace {

using namespace std::chrono_literals;

const std::string kStallPairKey = "north and south share this key!!";
const std::string kQuery = "FILENAME CONTAINS \"stall\"";

class StalledGuildPeerEndToEnd : public GuildPairTest {
protected:
  // The state of north's one guild peer, asked until it reads `state` (30 s at most).
  ::testing::AssertionResult peer_state_becomes(const std::string& state) {
    const unsigned short admin = listening_port(north_.process->err_so_far());
    std::string listed;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      listed = http_body(admin_call(admin, "GET", "/api/v1/admin/guild-peers"));
      if (listed.find("\"state\":\"" + state + "\"") != std::string::npos) {
        return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(200ms);
    }
    return ::testing::AssertionFailure() << "not " << state << ": " << listed << "\n"
                                         << north_.process->err_so_far();
  }

  [[nodiscard]] std::size_t north_lines(const std::string& part) const {
    return occurrences(north_.process->err_so_far(), part);
  }
};

TEST_F(StalledGuildPeerEndToEnd, AStoppedPeerIsSeenStalledAndSearchesEndWithoutIt) {
  both_servers_sql_ = repeated_searches_sql() + registered_account_sql("4f50414c000000000000000000000002", "opal", 2);
  ::setenv("KESTRUM_PEER_PING_SECONDS", "3", 1);
  start_connected_pair("guild-stall", kStallPairKey);
  ::unsetenv("KESTRUM_PEER_PING_SECONDS");
  ASSERT_FALSE(HasFatalFailure());
  Client bob(south_.port);
  offer_share_done(bob);
  log_in(bob, "bob");
  bob.send(frame_bytes(100, "\"C:\\music\\stall far.mp3\" 0123456789abcdef0123456789abcdef 1000 128 44100 300"));
  share_done(bob);
  Client opal(north_.port);
  ASSERT_EQ(login_answer(opal, "opal", "e2e-secret"), 3) << north_.process->err_so_far();
  Client alice(north_.port);
  log_in(alice, "alice");
  ASSERT_EQ(payloads_of(search_until(alice, kQuery, 1), 201).size(), 1U) << north_.process->err_so_far();
  (void)opal.until_quiet();

  const std::size_t disconnects = north_lines("KESTRUM_GUILD_DISCONNECTED");
  const std::string stalled = "KESTRUM_GUILD_STALLED peer=south.example ";
  const std::string told = "Server south.example is not answering (nothing heard for ";
  // A busy machine may have held a ping past its deadline before: counted from here.
  const std::size_t stalls = north_lines(stalled);
  {
    StoppedChild stopped(*south_.process);
    ASSERT_TRUE(peer_state_becomes("stalled"));
    EXPECT_EQ(north_lines(stalled), stalls + 1) << north_.process->err_so_far();
    alice.send(frame_bytes(200, kQuery));
    const std::vector<Frame> found = frames_until(alice, 202);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back(), (Frame{202, ""})) << ::testing::PrintToString(found);
    EXPECT_TRUE(payloads_of(found, 201).empty()) << ::testing::PrintToString(found);
    alice.send(frame_bytes(211, "bob"));
    const std::vector<Frame> browsed = frames_until(alice, 213);
    EXPECT_TRUE(payloads_of(browsed, 212).empty()) << ::testing::PrintToString(browsed);
    const std::vector<Frame> notices = frames_until_holding_then_quiet(opal, 404, told, 10s);
    EXPECT_EQ(count_holding(notices, 404, told), 1U) << ::testing::PrintToString(notices);
    EXPECT_EQ(north_lines(stalled), stalls + 1) << north_.process->err_so_far();
  }
  ASSERT_TRUE(peer_state_becomes("connected"));
  EXPECT_TRUE(wait_for_err(*north_.process, "KESTRUM_GUILD_ANSWERING peer=south.example ", 30s));
  const std::string again = "Server south.example is answering again.";
  const std::vector<Frame> notices = frames_until_holding_then_quiet(opal, 404, again, 10s);
  EXPECT_EQ(count_holding(notices, 404, again), 1U) << ::testing::PrintToString(notices);
  EXPECT_EQ(payloads_of(search_until(alice, kQuery, 1), 201).size(), 1U) << north_.process->err_so_far();
  EXPECT_EQ(north_lines("KESTRUM_GUILD_DISCONNECTED"), disconnects) << north_.process->err_so_far();
  stop_pair();
}

} // namespace
} // namespace stalled_guild_peer_test
} // namespace kestrum::e2e
