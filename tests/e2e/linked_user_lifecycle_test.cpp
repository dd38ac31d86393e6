// A user's life on north as south sees it, once the two servers are linked: her login
// makes her online there (a Moderator's whois names north as her server, his hotlist
// tells him 209), her channel join, her data-port change and a file she shares show on
// south, the end of
// one of her two terminals keeps her online there (a channel only that terminal was in
// loses her, one the other terminal shares keeps her), and her last logout makes her
// offline there: 210, whois no longer finds her online, and the channel loses her.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_user_lifecycle_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAliceHex = "A1000000000000000000000000000071";
constexpr const char* kDaveHex = "DA000000000000000000000000000071";

// Joins `channel`; the server's 405 comes among whatever else the client is told.
void join(Client& client, const std::string& channel) {
  client.send(frame_bytes(400, channel));
  const std::vector<Frame> frames = client.drain();
  EXPECT_NE(std::ranges::find(frames, Frame{405, channel}), frames.end()) << channel;
}

// The first frame of `type` that comes to `client` within 30 s; the others are dropped.
std::optional<Frame> next_of_type(Client& client, std::uint16_t type) {
  return next_frame_where(client, [type](const Frame& frame) { return frame.type == type; }, 30s);
}

class LinkedUserLifecycleEndToEnd : public LinkedServersTest {
protected:
  void SetUp() override {
    north_ = &add_server("north.example", "NorthConsole");
    south_ = &add_server("south.example", "SouthConsole");
    const std::string settings = "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" +
                                 no_chat_flood_sql() +
                                 app_settings_row("multi_login", R"({"enabled":true})");
    // Sealed credentials: a registered user's record carries its credential to the links.
    sqlite_exec(north_->database(), settings + sealed_registered_account_sql(*north_, kAliceHex, "Alice", 1));
    sqlite_exec(south_->database(), settings + sealed_registered_account_sql(*south_, kDaveHex, "dave", 2));
    link(*north_, *south_);
  }

  bool linked() {
    return wait_for_count(*north_, "KESTRUM_SERVER_LINK_DIALECT direction=outbound host=south.example", 1);
  }

  LinkedServer* north_ = nullptr;
  LinkedServer* south_ = nullptr;
};

TEST_F(LinkedUserLifecycleEndToEnd, SouthFollowsAliceFromHerLoginOnNorthToHerLastLogout) {
  start(*south_);
  start(*north_);
  ASSERT_TRUE(linked()) << north_->err();

  // Dave, a Moderator on south, watches Alice and sits in both channels she will use.
  Client dave(south_->port);
  ASSERT_EQ(login_answer(dave, "dave", "e2e-secret"), 3) << south_->err();
  dave.send(frame_bytes(207, "Alice"));
  (void)dave.until_quiet();
  join(dave, "#both");
  join(dave, "#first");

  // Her login on north, after the link is up (not part of its initial sync).
  auto first = std::make_unique<Client>(north_->port);
  ASSERT_EQ(login_answer(*first, "Alice", "e2e-secret"), 3) << north_->err();
  const std::optional<Frame> signed_on = next_of_type(dave, 209);
  ASSERT_TRUE(signed_on) << south_->err();
  EXPECT_EQ(signed_on->payload, "Alice 3");
  EXPECT_TRUE(whois_becomes(dave, "Alice", "north.example")) << south_->err();
  EXPECT_TRUE(whois_becomes(dave, "Alice", "\"Remote")) << south_->err();

  join(*first, "#both");
  join(*first, "#first");
  EXPECT_TRUE(members_become(dave, "#both", {"Alice", "dave"})) << south_->err();
  EXPECT_TRUE(members_become(dave, "#first", {"Alice", "dave"})) << south_->err();

  // A data-port change (703) reaches south's whois (its data-port field). North probes
  // the port, so something listens there.
  const LoopbackDataPort data_port;
  const std::string port = std::to_string(data_port.port());
  first->send(frame_bytes(703, port));
  EXPECT_TRUE(whois_becomes(dave, "Alice", " " + port + " anon@")) << south_->err();
  // A port that does not answer as a client's: north's probe marks her firewalled (data
  // port 0), and south follows north.
  const LoopbackDataPort not_hers('0');
  first->send(frame_bytes(703, std::to_string(not_hers.port())));
  ASSERT_TRUE(wait_for_count(
      *north_, "KESTRUM_DATA_PORT_PROBE user=Alice ip=127.0.0.1 result=closed", 1))
      << north_->err();
  EXPECT_TRUE(whois_becomes(dave, "Alice", " 0 anon@")) << south_->err();

  // A file she shares reaches south's whois: its first counter, after the status.
  first->send(frame_bytes(100, "\"C:\\music\\song.mp3\" 0123456789abcdef0123456789abcdef 123456 "
                               "128 44100 300"));
  EXPECT_TRUE(whois_becomes(dave, "Alice", "\" 1 0 0 ")) << south_->err();

  // A second terminal shares #both only. The first one's end parts her from #first on
  // south, and only from it: she stays online there.
  auto second = std::make_unique<Client>(north_->port);
  ASSERT_EQ(login_answer(*second, "Alice", "e2e-secret"), 3) << north_->err();
  join(*second, "#both");
  first.reset();
  EXPECT_TRUE(members_become(dave, "#first", {"dave"})) << south_->err();
  EXPECT_TRUE(members_become(dave, "#both", {"Alice", "dave"})) << south_->err();
  EXPECT_TRUE(whois_becomes(dave, "Alice", "\"Remote")) << south_->err();

  // The last logout: 210, not online, gone from #both.
  second.reset();
  const std::optional<Frame> signed_off = next_of_type(dave, 210);
  ASSERT_TRUE(signed_off) << south_->err();
  EXPECT_EQ(signed_off->payload, "Alice");
  EXPECT_TRUE(whois_becomes(dave, "Alice", std::nullopt)) << south_->err();
  EXPECT_TRUE(members_become(dave, "#both", {"dave"})) << south_->err();

  for (const LinkedServer* server : {north_, south_}) {
    EXPECT_EQ(server->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << server->err();
    EXPECT_EQ(server->err().find("KESTRUM_SERVER_LINK_USER_LIFECYCLE_DEGRADED"), std::string::npos)
        << server->err();
  }
}

} // namespace
} // namespace linked_user_lifecycle_test
} // namespace kestrum::e2e
