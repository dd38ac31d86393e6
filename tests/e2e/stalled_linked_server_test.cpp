// A server of a line of three, a - b - c, stopped (SIGSTOP) while its neighbours run, with
// the peers' ping deadline shortened to seconds (KESTRUM_PEER_PING_SECONDS): each
// neighbour shows it as stalled in its linked-server rows, writes one line naming it and
// tells its operators once; a search started on a meanwhile ends at once, with what the
// servers that answer have, and a browse of a user behind it ends at once; once the server goes on, its rows read linked again, with one
// line and one notice more, and searches reach it again. Stopping the middle server b
// takes b and c out of a's searches; stopping the far server c takes only c out, since b
// ends c's part of a's search for it.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/linked_servers_fixture.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace stalled_linked_server_test {
namespace {

using namespace std::chrono_literals;

const std::string kOperatorId = "4f50414c000000000000000000000001";
const std::string kQuery = "FILENAME CONTAINS \"stall\"";

std::string share_frame(const std::string& name, int size) {
  return frame_bytes(100, "\"C:\\music\\" + name + "\" 0123456789abcdef0123456789abcdef " +
                              std::to_string(size) + " 128 44100 300");
}

// The state word of `host`'s row in `server`'s linked-server list (the rows hold "id",
// "hostname", "port" and then "state"); empty without such a row.
std::string row_state(const LinkedServer& server, const std::string& host) {
  const std::string rows =
      http_body(admin_call(listening_port(server.err()), "GET", "/api/v1/admin/linked-servers"));
  const std::size_t row = rows.find("\"hostname\":\"" + host + "\"");
  return row == std::string::npos ? std::string() : between(rows.substr(row), "\"state\":\"", '"');
}

// Asks until `host`'s row in `server`'s list reads `state`, for up to 30 s.
::testing::AssertionResult row_becomes(const LinkedServer& server, const std::string& host,
                                       const std::string& state) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = row_state(server, host);
    if (seen == state) {
      return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(200ms);
  }
  return ::testing::AssertionFailure() << host << " on " << server.name << " reads \"" << seen
                                       << "\", not \"" << state << "\"\n"
                                       << server.err();
}

class StalledLinkedServerEndToEnd : public NamedLineTest {
protected:
  void SetUp() override {
    const std::vector<LinkedServer*> line = add_named_line(3);
    for (LinkedServer* server : line) {
      sqlite_exec(server->database(), repeated_searches_sql());
    }
    sqlite_exec(a_->database(), sealed_registered_account_sql(*a_, kOperatorId, "opal", 2));
    ::setenv("KESTRUM_PEER_PING_SECONDS", "3", 1);
    start_from_far_end(line);
    ::unsetenv("KESTRUM_PEER_PING_SECONDS");
  }

  Client logged_in(const LinkedServer& server, const std::string& nick, const std::string& password = "x") {
    Client client(server.port);
    offer_share_done(client);
    EXPECT_NE(login_answer(client, nick, password, data_ports_.open()), -1) << server.err();
    return client;
  }

  // The peer's lines of `event` on `server`, written `count` times.
  static bool lines_of(const LinkedServer& server, const std::string& event, std::size_t count) {
    return wait_for_count(server, event, count, 30s);
  }

  // Alice's search while a server is stopped: it ends within the ten seconds a frame may
  // take, far within the stop, with `lines` results.
  void search_ends_at_once(Client& alice, std::size_t lines) {
    alice.send(frame_bytes(200, kQuery));
    const std::vector<Frame> answer = frames_until(alice, 202);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back().type, 202) << ::testing::PrintToString(answer);
    EXPECT_EQ(payloads_of(answer, 201).size(), lines) << ::testing::PrintToString(answer);
  }

  LoopbackDataPorts data_ports_;
};

TEST_F(StalledLinkedServerEndToEnd, AStoppedServerIsSeenStalledAndSearchesEndWithoutIt) {
  Client bob = logged_in(*b_, "bob");
  Client carol = logged_in(*c_, "carol");
  bob.send(share_frame("stall mid.mp3", 1000));
  carol.send(share_frame("stall far.mp3", 2000));
  share_done(bob);
  share_done(carol);
  Client opal = logged_in(*a_, "opal", "e2e-secret");
  Client alice = logged_in(*a_, "alice");
  ASSERT_EQ(payloads_of(search_until(alice, kQuery, 2), 201).size(), 2U) << a_->err();
  (void)opal.until_quiet();

  const std::string stalled_b = "KESTRUM_SERVER_LINK_STALLED direction=outbound host=b.example ";
  const std::string answering_b = "KESTRUM_SERVER_LINK_ANSWERING direction=outbound host=b.example ";
  const std::string told_b = "Server b.example is not answering (nothing heard for ";
  // A busy machine may have held a ping past its deadline before: counted from here.
  const std::size_t stalls = occurrences(a_->err(), stalled_b);
  const std::size_t answers = occurrences(a_->err(), answering_b);
  {
    StoppedChild stopped(*b_->process);
    ASSERT_TRUE(row_becomes(*a_, "b.example", "stalled"));
    EXPECT_TRUE(lines_of(*a_, stalled_b, stalls + 1)) << a_->err();
    EXPECT_TRUE(lines_of(*c_, "KESTRUM_SERVER_LINK_STALLED direction=inbound host=b.example ", 1)) << c_->err();
    search_ends_at_once(alice, 0);
    // A browse of a user behind the stopped server ends at once too.
    alice.send(frame_bytes(211, "bob"));
    EXPECT_EQ(frames_until(alice, 213), (std::vector<Frame>{{213, "bob 0"}}));
    const std::vector<Frame> told = frames_until_holding_then_quiet(opal, 404, told_b, 10s);
    EXPECT_EQ(count_holding(told, 404, told_b), 1U) << ::testing::PrintToString(told);
    EXPECT_EQ(occurrences(a_->err(), stalled_b), stalls + 1) << a_->err();
  }
  ASSERT_TRUE(row_becomes(*a_, "b.example", "linked"));
  EXPECT_TRUE(lines_of(*a_, answering_b, answers + 1)) << a_->err();
  const std::vector<Frame> again = frames_until_holding_then_quiet(opal, 404, "Server b.example is answering again.", 10s);
  EXPECT_EQ(count_holding(again, 404, "Server b.example is answering again."), 1U) << ::testing::PrintToString(again);
  EXPECT_EQ(payloads_of(search_until(alice, kQuery, 2), 201).size(), 2U) << a_->err();

  // The far server: b sees it stalled and ends its part of a's search for it.
  {
    StoppedChild stopped(*c_->process);
    ASSERT_TRUE(row_becomes(*b_, "c.example", "stalled"));
    EXPECT_TRUE(lines_of(*b_, "KESTRUM_SERVER_LINK_STALLED direction=outbound host=c.example ", 1)) << b_->err();
    search_ends_at_once(alice, 1);
  }
  ASSERT_TRUE(row_becomes(*b_, "c.example", "linked"));
  EXPECT_TRUE(lines_of(*b_, "KESTRUM_SERVER_LINK_ANSWERING direction=outbound host=c.example ", 1)) << b_->err();
  EXPECT_EQ(payloads_of(search_until(alice, kQuery, 2), 201).size(), 2U) << a_->err();
  // Neither link went down for the stops.
  EXPECT_EQ(occurrences(a_->err(), "KESTRUM_SERVER_LINK_ENDED"), 0U) << a_->err();
  EXPECT_EQ(occurrences(b_->err(), "KESTRUM_SERVER_LINK_ENDED"), 0U) << b_->err();
}

} // namespace
} // namespace stalled_linked_server_test
} // namespace kestrum::e2e
