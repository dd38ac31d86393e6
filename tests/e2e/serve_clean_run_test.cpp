// A linked network as operators run it, started, carrying traffic and stopped in order: a
// line of three servers, a - b - c, with a hundred sharing clients on b and users on the
// ends who chat and search across the line. Neither a start nor a stop writes a line that
// says something is degraded or failed: operators learn to ignore such lines when a
// healthy server writes them.

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kSharers = 100;

// The lines of `err` (incidental ones left out) that say degraded or failed.
std::vector<std::string> failure_lines_of(const std::string& err) {
  std::vector<std::string> found;
  const std::string kept = without_incidental_lines(err);
  std::size_t start = 0;
  while (start < kept.size()) {
    std::size_t end = kept.find('\n', start);
    end = end == std::string::npos ? kept.size() : end;
    const std::string line = kept.substr(start, end - start);
    const std::string word = line.substr(0, line.find(' '));
    if (word.find("_DEGRADED") != std::string::npos || word.find("_FAILED") != std::string::npos) {
      found.push_back(line);
    }
    start = end + 1;
  }
  return found;
}

class ServeCleanRun : public NamedLineTest {
protected:
  // Logs `nick` in on `server` with a data port that answers the probe, offering the
  // share-done extension; the rest of the greeting is left to whoever reads next, so a
  // hundred logins do not each wait for a quiet connection.
  std::unique_ptr<Client> sharer(const LinkedServer& server, const std::string& nick) {
    auto client = std::make_unique<Client>(server.port);
    offer_share_done(*client);
    client->send(frame_bytes(2, nick + " x " + std::to_string(data_ports_.open()) +
                                    " \"e2e client 1.0\" 3"));
    const std::vector<Frame> first = client->frames(1, 20s);
    EXPECT_TRUE(!first.empty() && first[0].type == 3) << nick;
    return client;
  }

  // Ends `server` as an operator does (SIGTERM, the ordered stop) and answers what it
  // wrote on its standard error.
  std::string stop_in_order(LinkedServer& server) {
    server.process->signal(SIGTERM);
    const ProcessResult result = server.process->wait();
    server.process.reset();
    EXPECT_EQ(result.exit_code, 0) << server.name << ":\n" << result.err;
    return result.err;
  }

  LoopbackDataPorts data_ports_;
};

std::string tune_frame(const std::string& owner, int n) {
  return frame_bytes(100, "\"C:\\shared\\" + owner + " tune " + std::to_string(n) +
                              ".mp3\" 0123456789abcdef0123456789abcdef " +
                              std::to_string(4'000'000 + n) + " 128 44100 240");
}

TEST_F(ServeCleanRun, ALinkedNetworkWithSharingClientsStartsAndStopsWithoutAFailureLine) {
  const std::vector<LinkedServer*> line = add_named_line(3);
  allow_channel_creation({a_, b_, c_});
  for (LinkedServer* server : line) {
    sqlite_exec(server->database(),
                runtime_settings_sql({{"maxSessions", std::to_string(kSharers + 20)}}) +
                    repeated_searches_sql() + no_chat_flood_sql());
  }
  start_from_far_end(line);

  std::unique_ptr<Client> alice = sharer(*a_, "alice");
  std::unique_ptr<Client> carol = sharer(*c_, "carol");
  std::vector<std::unique_ptr<Client>> sharers;
  for (int i = 0; i < kSharers; ++i) {
    const std::string nick = "sharer" + std::to_string(i);
    sharers.push_back(sharer(*b_, nick));
    sharers.back()->send(tune_frame(nick, 1) + tune_frame(nick, 2) + tune_frame(nick, 3));
  }
  for (const std::unique_ptr<Client>& client : sharers) {
    share_done(*client);
  }
  alice->send(tune_frame("alice", 1));
  share_done(*alice);

  (void)alice->until_quiet();
  (void)carol->until_quiet();

  // Chat in a channel and in private across the line, and a search from one end.
  ASSERT_TRUE(wait_until_online(*carol, "alice"));
  // Across the line a whois tells its target who asked: notices come among the answers.
  for (Client* member : {alice.get(), carol.get(), sharers[0].get()}) {
    member->send(frame_bytes(400, "#lobby"));
    ASSERT_FALSE(frames_until_holding(*member, 405, "#lobby", 10s).empty());
  }
  ASSERT_TRUE(members_become(*alice, "#lobby", {"alice", "carol", "sharer0"}));
  alice->send(frame_bytes(402, "#lobby hello everyone"));
  EXPECT_FALSE(frames_until_holding(*carol, 403, "hello everyone", 10s).empty());
  carol->send(frame_bytes(205, "sharer7 thanks for the tunes"));
  EXPECT_FALSE(frames_until_holding(*sharers[7], 205, "thanks for the tunes", 10s).empty());
  const std::vector<Frame> found =
      search_until(*carol, "FILENAME CONTAINS \"tune\" MAX_RESULTS 40", 40);
  EXPECT_EQ(payloads_of(found, 201).size(), 40U);

  for (LinkedServer* server : line) {
    EXPECT_EQ(failure_lines_of(server->err()), std::vector<std::string>{})
        << server->name << " while running:\n"
        << server->err();
  }

  // Right before the stop every sharer publishes more and half of them leave: the middle
  // server stops with that work still queued and its other sharers online, then the ends.
  for (int i = 0; i < kSharers; ++i) {
    const std::string nick = "sharer" + std::to_string(i);
    std::string more;
    for (int n = 4; n < 24; ++n) {
      more += tune_frame(nick, n);
    }
    sharers[static_cast<std::size_t>(i)]->send(more);
  }
  for (int i = 0; i < kSharers; i += 2) {
    sharers[static_cast<std::size_t>(i)].reset();
  }
  for (LinkedServer* server : {b_, a_, c_}) {
    const std::string err = stop_in_order(*server);
    EXPECT_EQ(failure_lines_of(err), std::vector<std::string>{}) << server->name << ":\n" << err;
  }
}

} // namespace
} // namespace kestrum::e2e

