// What a stopped server costs the users of the others. On a line a - b - c with b stopped
// (SIGSTOP), and on a guild pair with south stopped, a user whose search and browse wait
// on the stopped server is served at once for everything else: his private message to a
// user of his own server, a message to him, his whois, his join, his channel line, his
// ping and a browse of a user of his own server. Only the search's own answer waits: its
// 202 comes while the server is still stopped, at the search's deadline (for b, once a
// sees the link stalled, links/connect/link_answer_watch.hpp; for south, whose stall
// shows later, the search's own 90 seconds), and a second search sent meanwhile is
// refused after it, as one search per user may wait on other servers. Both wait on the
// clock for that deadline and run alone (tests/CMakeLists.txt).

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/guild_pair.hpp"
#include "e2e/linked_servers_fixture.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far below the 90 s a search waits on a stopped server: what must come "at once".
constexpr auto kAtOnce = 20s;

std::string share_frame(const std::string& name, int size) {
  return frame_bytes(100, "\"C:\\music\\" + name + "\" 0123456789abcdef0123456789abcdef " +
                              std::to_string(size) + " 128 44100 300");
}

// What one client has read so far, kept whole so that a check can look at everything
// that came before it.
class Reader {
public:
  explicit Reader(Client& client) : client_(client) {}

  // Reads until a frame that `wanted` accepts has come; false after `limit`.
  bool until(const std::function<bool(const Frame&)>& wanted, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (std::size_t at = checked_;; ++at) {
      while (at == seen_.size()) {
        if (Clock::now() >= deadline) {
          checked_ = at;
          return false;
        }
        for (Frame& frame : client_.frames(1, 200ms)) {
          seen_.push_back(std::move(frame));
        }
      }
      if (wanted(seen_[at])) {
        checked_ = at + 1;
        return true;
      }
    }
  }
  bool until_frame(const Frame& frame, std::chrono::milliseconds limit) {
    return until([&](const Frame& got) { return got == frame; }, limit);
  }
  bool until_starting(std::uint16_t type, const std::string& start, std::chrono::milliseconds limit) {
    return until([&](const Frame& got) { return got.type == type && got.payload.starts_with(start); },
                 limit);
  }
  [[nodiscard]] std::size_t count_of(std::uint16_t type) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(seen_, [type](const Frame& frame) { return frame.type == type; }));
  }
  // Whether such a frame came at any time, reading on until `limit` when none came yet.
  bool came_starting(std::uint16_t type, const std::string& start, std::chrono::milliseconds limit) {
    const auto matches = [&](const Frame& got) { return got.type == type && got.payload.starts_with(start); };
    return std::ranges::any_of(seen_, matches) || until(matches, limit);
  }
  [[nodiscard]] const std::vector<Frame>& seen() const { return seen_; }

private:
  Client& client_;
  std::vector<Frame> seen_;
  std::size_t checked_ = 0;
};

// The users of the server that stays up: alice searches and browses what only the
// stopped server can answer (or pass on), frank (sharing nothing, in "#quiet") is on
// her own server.
struct StalledUsers {
  Client& alice;
  Client& frank;
  std::string far_query; // a search only the stopped server can answer
  std::string far_user;  // a user the stopped server holds or passes the browse on to
};

// While `stopped` holds the far server: everything but the search and its browse is
// answered at once; the search's 202 comes at its deadline, and the second search's
// refusal after it.
void expect_served_while_stopped(StalledUsers users, Reader& alice, StoppedChild& stopped) {
  Reader frank(users.frank);
  users.alice.send(frame_bytes(200, users.far_query));
  users.alice.send(frame_bytes(211, users.far_user));

  users.alice.send(frame_bytes(205, "frank are you there"));
  EXPECT_TRUE(frank.until_frame({205, "alice are you there"}, kAtOnce)) << "a message from her";
  users.frank.send(frame_bytes(205, "alice yes"));
  EXPECT_TRUE(alice.until_frame({205, "frank yes"}, kAtOnce)) << "a message to her";
  users.alice.send(frame_bytes(603, "alice"));
  EXPECT_TRUE(alice.until_starting(604, "alice ", kAtOnce)) << "her whois";
  users.alice.send(frame_bytes(400, "#quiet"));
  EXPECT_TRUE(alice.until_frame({405, "#quiet"}, kAtOnce)) << "her join";
  EXPECT_TRUE(frank.until_starting(406, "#quiet alice ", kAtOnce)) << "her join, as frank sees it";
  users.alice.send(frame_bytes(402, "#quiet still here"));
  EXPECT_TRUE(frank.until_frame({403, "#quiet alice still here"}, kAtOnce)) << "her channel line";
  users.alice.send(frame_bytes(751, "frank"));
  EXPECT_TRUE(frank.until_frame({751, "alice"}, kAtOnce)) << "her ping";
  users.alice.send(frame_bytes(211, "frank"));
  EXPECT_TRUE(alice.until_frame({213, "frank 0"}, kAtOnce)) << "a browse of frank";
  // A second search while the first waits on the stopped server.
  users.alice.send(frame_bytes(200, "FILENAME CONTAINS \"again\""));
  EXPECT_TRUE(stopped.stopped()) << "all of it came while the far server was stopped";
  EXPECT_EQ(alice.count_of(201) + alice.count_of(202), 0U) << ::testing::PrintToString(alice.seen());

  // The search ends at its deadline, the far server still stopped, with no result of it.
  ASSERT_TRUE(alice.until_frame({202, ""}, 120s)) << ::testing::PrintToString(alice.seen());
  EXPECT_TRUE(stopped.stopped());
  EXPECT_EQ(alice.count_of(201), 0U) << ::testing::PrintToString(alice.seen());
  // Then the second search, refused while the first one waited.
  EXPECT_TRUE(alice.until_frame({404, "search failed: too many pending searches"}, kAtOnce));
  EXPECT_TRUE(alice.until_frame({202, ""}, kAtOnce)) << ::testing::PrintToString(alice.seen());
}

// Alice finds the far user's file, so that every link on the way carries searches, and
// frank waits in #quiet for her lines.
void find_the_far_file_and_wait_in_a_channel(Client& alice, Client& frank) {
  ASSERT_EQ(payloads_of(search_until(alice, "FILENAME CONTAINS \"stalled\"", 1), 201).size(), 1U);
  join_channel(frank, "#quiet");
  (void)alice.until_quiet();
  (void)frank.until_quiet();
}

class SearchOnAStoppedServerEndToEnd : public NamedLineTest {
protected:
  void log_in(Client& client, const std::string& nick) {
    ASSERT_TRUE(client.connected());
    offer_share_done(client);
    ASSERT_NE(login_answer(client, nick, "x", data_ports_.open()), -1);
  }
  LoopbackDataPorts data_ports_;
};

TEST_F(SearchOnAStoppedServerEndToEnd, AUserWaitingOnAStoppedServerIsServedAtOnce) {
  const std::vector<LinkedServer*> line = add_named_line(3);
  allow_channel_creation({a_, b_, c_});
  for (LinkedServer* server : line) {
    sqlite_exec(server->database(), repeated_searches_sql() + no_chat_flood_sql());
  }
  start_from_far_end(line);
  Client gina(c_->port);
  log_in(gina, "gina");
  gina.send(share_frame("stalled tune.mp3", 1000));
  share_done(gina);
  Client alice(a_->port);
  log_in(alice, "alice");
  Client frank(a_->port);
  log_in(frank, "frank");
  // Gina's file reaches a: every link of the line carries searches.
  ASSERT_NO_FATAL_FAILURE(find_the_far_file_and_wait_in_a_channel(alice, frank));

  Reader reader(alice);
  {
    StoppedChild stopped(*b_->process);
    expect_served_while_stopped({alice, frank, "FILENAME CONTAINS \"stalled\"", "gina"}, reader,
                                stopped);
  }
  // The browse of gina, which b passes on, ends too: once b is seen stalled, or when it
  // goes on.
  EXPECT_TRUE(reader.came_starting(213, "gina ", 60s)) << ::testing::PrintToString(reader.seen());
  EXPECT_EQ(a_->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << a_->err();
}

const std::string kStalledPairKey = "a stalled peer costs nobody here";

class SearchOnAStoppedPeerEndToEnd : public GuildPairTest {};

TEST_F(SearchOnAStoppedPeerEndToEnd, AUserWaitingOnAStoppedPeerIsServedAtOnce) {
  both_servers_sql_ = repeated_searches_sql() + no_chat_flood_sql() +
                      "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;";
  ASSERT_NO_FATAL_FAILURE(start_connected_pair("guild-stalled-peer", kStalledPairKey));
  Client bob(south_.port);
  offer_share_done(bob);
  log_in(bob, "bob");
  bob.send(frame_bytes(100, "\"C:\\music\\guild stalled.mp3\" 0123456789abcdef0123456789abcdef "
                            "1000 128 44100 300"));
  share_done(bob);
  Client alice(north_.port);
  log_in(alice, "alice");
  Client frank(north_.port);
  log_in(frank, "frank");
  ASSERT_NO_FATAL_FAILURE(find_the_far_file_and_wait_in_a_channel(alice, frank));

  Reader reader(alice);
  {
    StoppedChild stopped(*south_.process);
    expect_served_while_stopped({alice, frank, "FILENAME CONTAINS \"stalled\"", "bob"}, reader,
                                stopped);
  }
  EXPECT_TRUE(reader.came_starting(213, "bob ", 60s)) << ::testing::PrintToString(reader.seen());
  stop_pair();
  EXPECT_EQ(north_.err.find("KESTRUM_TASK_FAILED"), std::string::npos) << north_.err;
}

} // namespace
} // namespace kestrum::e2e
