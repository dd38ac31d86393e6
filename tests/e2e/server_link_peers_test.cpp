// Scripted peers against a real south.example: a plain peer of the older dialect links
// by password (twice, so nothing of the first link is left behind), an unconfigured
// peer gets its refusal text, and peers that send a frame of another type, an oversize
// frame or nothing at all after their login, or that challenge south twice when it
// dials them, are closed, while two users on south keep chatting. A server the peer
// publishes behind itself is told to south's operators, and a channel the peer notes for
// a user is the one that user's join by number takes.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

constexpr unsigned short kMidPort = 7777;
const std::string kMidPassword = "mid-secret";

// The opener and the login of a peer server `host` of build 19 without the TLS signal.
std::string plain_login(const std::string& host, unsigned short port) {
  return link_frame_bytes(920, "00") +
         link_frame_bytes(8000, host + " " + std::to_string(port) + " " + host +
                                    " 19 4242 MidConsole \"Peer 1.0\" MidConsole 4242");
}

// A listening socket on a free loopback port (the peer south dials).
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::listen(fd, 4) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~Listener() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next dialled connection, within `limit`.
  std::optional<Client> accept_within(std::chrono::milliseconds limit) const {
    if (!readable_before(fd, std::chrono::steady_clock::now() + limit)) {
      return std::nullopt;
    }
    return Client::adopt(::accept(fd, nullptr, nullptr), true);
  }

  int fd = -1;
  unsigned short port = 0;
};

class ServerLinkPeersEndToEnd : public SouthUsersTest {
protected:
  // South's limit on each step of a link login and on a peer's sync: short, so that the
  // stalled peers below are closed soon.
  virtual std::uint64_t login_step_limit_ms() const { return 2000; }
  // Whether south keeps dialling the scripted listener (whose peer never answers: each
  // dial waits out one login step, a stop included).
  virtual bool dials_listener() const { return true; }

  void SetUp() override {
    south_ = &add_server("south.example", "SouthConsole", login_step_limit_ms());
    LinkedServer mid;
    mid.name = "mid.example";
    LinkRow row = scripted_peer_row(kMidPassword);
    configure_link(*south_, mid, row, kMidPort);
    // A server south dials itself: the scripted listener below.
    LinkedServer dialled;
    dialled.name = "dialled.example";
    row.auto_reconnect = dials_listener();
    configure_link(*south_, dialled, row, listener_.port);
    sqlite_exec(south_->database(),
                registered_account_sql("5A000000000000000000000000000092", "warden", 2));
    allow_channel_creation({south_});
    start(*south_);
    log_in_users();
  }

  // A scripted mid.example that sent its login, once south's challenge came (its text in
  // `challenge`, empty when none came).
  Client challenged_mid(std::string& challenge) {
    Client peer(south_->port, true);
    peer.send(plain_login("mid.example", kMidPort));
    const std::vector<Frame> frames = peer.frames(1, 10s);
    challenge = frames.size() == 1 && frames[0].type == 8005 ? frames[0].payload : std::string();
    return peer;
  }
  static std::string answer_to(const std::string& challenge) {
    return link_frame_bytes(8006, md5_upper_hex(challenge + kMidPassword));
  }

  // A moderator on south, who hears its link notices.
  Client warden() {
    Client moderator(south_->port);
    EXPECT_EQ(login_answer(moderator, "warden", "e2e-secret"), 3) << south_->err();
    (void)moderator.until_quiet();
    return moderator;
  }
  // Whether `moderator` hears a notice that contains `text` within 10 s.
  static bool hears(Client& moderator, const std::string& text) {
    return next_frame_where(
               moderator,
               [&](const Frame& frame) { return frame.payload.find(text) != std::string::npos; }, 10s)
        .has_value();
  }
  // South may read mid.example's next login before it has seen the last one's connection
  // end, and refuses a server that is still linked. It tells its operators that the link
  // is gone under the same registry hold that takes the link out, so a login after that
  // notice finds the name free.
  static bool hears_mid_dropped(Client& moderator) {
    return hears(moderator, "Disconnected from mid.example.");
  }

  Listener listener_;
};

TEST_F(ServerLinkPeersEndToEnd, APlainPeerLinksByPasswordAndAgainAfterItLeft) {
  Client moderator = warden();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 1) {
      ASSERT_TRUE(hears_mid_dropped(moderator)) << south_->err();
    }
    std::string challenge;
    Client peer = challenged_mid(challenge);
    ASSERT_FALSE(challenge.empty()) << south_->err();
    peer.send(answer_to(challenge));
    const std::vector<Frame> reply = peer.frames(1, 10s);
    ASSERT_EQ(reply.size(), 1U) << south_->err();
    EXPECT_EQ(reply[0].type, 8001);
    EXPECT_EQ(reply[0].payload.rfind("south.example ", 0), 0U) << reply[0].payload;
    EXPECT_TRUE(wait_for_count(*south_,
                               "KESTRUM_SERVER_LINK_DIALECT direction=inbound host=mid.example port=7777 "
                               "network_build=19 dialect=RozuzUdo24",
                               static_cast<std::size_t>(round)))
        << south_->err();
    // The link stays up while the peer is there.
    EXPECT_FALSE(peer.closed_within(300ms));
  }
}

TEST_F(ServerLinkPeersEndToEnd, AnUnconfiguredPeerHearsThatItIsNotListed) {
  Client peer(south_->port, true);
  peer.send(plain_login("stray.example", 7000));
  EXPECT_TRUE(peer.closed_within(10s));
  EXPECT_EQ(peer.frames(2, 0ms),
            (std::vector<Frame>{{0, "You are not allowed to link: your server is not in the list."}}));
  users_still_chat();
}

TEST_F(ServerLinkPeersEndToEnd, PeersThatMisbehaveAfterTheirLoginAreClosedWhileUsersChat) {
  struct Case {
    const char* what;
    std::string after_challenge; // sent once the challenge came
  };
  const Case cases[] = {
      {"a frame of another type instead of the answer", std::string("\x00\x05\x12\x34hello", 9)},
      {"a frame longer than the payload limit", link_frame_bytes(8006, std::string(9000, 'A'))},
      {"nothing at all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string challenge;
    Client peer = challenged_mid(challenge);
    ASSERT_FALSE(challenge.empty()) << south_->err();
    if (!c.after_challenge.empty()) {
      peer.send(c.after_challenge);
    }
    // Silence ends at the login time limit (2 s here).
    EXPECT_TRUE(peer.closed_within(10s));
    EXPECT_TRUE(peer.frames(1, 0ms).empty()) << "no reply for a peer that did not prove itself";
    users_still_chat();
  }
  EXPECT_EQ(south_->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << south_->err();
}

TEST_F(ServerLinkPeersEndToEnd, APeerThatChallengesTwiceIsLeftUnanswered) {
  std::optional<Client> dialled = listener_.accept_within(20s);
  ASSERT_TRUE(dialled.has_value()) << south_->err();
  const std::vector<Frame> opening = dialled->frames(2, 10s);
  ASSERT_EQ(opening.size(), 2U);
  EXPECT_EQ(opening[0], (Frame{920, "00"}));
  EXPECT_EQ(opening[1].type, 8000);
  EXPECT_EQ(opening[1].payload.rfind("south.example ", 0), 0U) << opening[1].payload;
  dialled->send(link_frame_bytes(8005, "7"));
  EXPECT_EQ(dialled->frames(1, 10s), (std::vector<Frame>{{8006, md5_upper_hex("7" + kMidPassword)}}));
  dialled->send(link_frame_bytes(8005, "8"));
  EXPECT_TRUE(dialled->closed_within(10s));
  EXPECT_TRUE(dialled->frames(1, 0ms).empty()) << "the second challenge is not answered";
  users_still_chat();
}

TEST_F(ServerLinkPeersEndToEnd, APeerThatEndsItsSyncStaysLinkedAndOneThatStallsMidSyncIsClosed) {
  struct Case {
    const char* what;
    std::string after_link;
    bool stays;
  };
  const Case cases[] = {
      // Its own 214, enveloped from its id: its sync is over, no limit holds it now.
      {"ends its sync", link_frame_bytes(8003, "214 4242 0 0 0"), true},
      {"stops in the middle of a frame", link_frame_bytes(8012, "half a record").substr(0, 9), false},
  };
  Client moderator = warden();
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!std::exchange(first, false)) {
      ASSERT_TRUE(hears_mid_dropped(moderator)) << south_->err();
    }
    std::string challenge;
    Client peer = challenged_mid(challenge);
    ASSERT_FALSE(challenge.empty()) << south_->err();
    peer.send(answer_to(challenge));
    const std::vector<Frame> linked = peer.frames(1, 10s);
    ASSERT_EQ(linked.size(), 1U) << south_->err();
    EXPECT_EQ(linked[0].type, 8001);
    // South's own sync ends with its 214, enveloped from its id.
    bool stats = false;
    while (!stats) {
      const std::vector<Frame> next = peer.frames(1, 10s);
      if (next.empty()) {
        break;
      }
      stats = next[0].type == 8003 && next[0].payload.rfind("214 ", 0) == 0;
    }
    EXPECT_TRUE(stats) << south_->err();
    peer.send(c.after_link);
    // The sync limit is the login time limit, 2 s here.
    EXPECT_EQ(peer.closed_within(4s), !c.stays);
    users_still_chat();
  }
}

TEST_F(ServerLinkPeersEndToEnd, AServerPublishedBehindAPeerIsToldToSouthsOperators) {
  Client moderator = warden();
  std::string challenge;
  Client peer = challenged_mid(challenge);
  ASSERT_FALSE(challenge.empty()) << south_->err();
  peer.send(answer_to(challenge));
  ASSERT_EQ(peer.frames(2, 10s).size(), 2U) << south_->err();
  // Its sync ends, then north.example (4243) links to it: enveloped from mid's own id.
  peer.send(link_frame_bytes(8003, "214 4242 0 0 0") +
            link_frame_bytes(8003, "8011 4242 north.example 8888 first 4243 shown 4242 1 NorthConsole"));
  EXPECT_TRUE(hears(moderator, "Server north.example linked thru mid.example.")) << south_->err();
  EXPECT_FALSE(peer.closed_within(500ms)) << south_->err();
  users_still_chat();
}

// A scripted mid.example linked to south, south's own sync read to its closing 214; the
// peer's sync is still open. Nothing here waits for a limit to pass, so south's limit is
// long: on a loaded machine this process may be held up for seconds between reading
// south's challenge and sending its answer, or between south's 214 and its own frames,
// and a short limit would close the link under it without a word.
class ScriptedMidEndToEnd : public ServerLinkPeersEndToEnd {
protected:
  std::uint64_t login_step_limit_ms() const override { return 60'000; }
  bool dials_listener() const override { return false; }

  std::optional<Client> linked_mid() {
    std::string challenge;
    Client peer = challenged_mid(challenge);
    if (challenge.empty()) {
      return std::nullopt;
    }
    peer.send(answer_to(challenge));
    if (!admitted_through_sync_end(peer)) {
      return std::nullopt;
    }
    return peer;
  }

  std::size_t err_count(const std::string& part) const { return occurrences(south_->err(), part); }
};

TEST_F(ScriptedMidEndToEnd, MalformedAndOutOfOrderFramesAreDiscardedWhileTheLinkStaysUp) {
  std::optional<Client> peer = linked_mid();
  ASSERT_TRUE(peer.has_value()) << south_->err();
  // During its sync: an update before the sync, a member before any channel, a 214 that
  // is not enveloped and a bundle that does not unpack; then its enveloped 214, and after
  // it a direct user state and an enveloped ban section. (A running link takes frames up
  // to the wire's 65535 bytes, so none is over its limit.)
  peer->send(link_frame_bytes(8013, "early 4242 record") + link_frame_bytes(400, "alice #early") +
             link_frame_bytes(214, "0 0 0") + link_frame_bytes(8016, "not a bundle") +
             link_frame_bytes(8003, "214 4242 0 0 0") +
             link_frame_bytes(8012, "late 4242 record") + link_frame_bytes(8003, "8023 4242 3"));
  // The ban section's line is the last one south writes for these frames.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (err_count("code=8023 action=after-initial-sync") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    EXPECT_FALSE(peer->closed_within(100ms)) << south_->err();
  }
  const char* const lines[] = {
      "KESTRUM_SERVER_LINK_FRAME_DISCARDED code=8013 error_id=8013-before-sync",
      "KESTRUM_SERVER_LINK_FRAME_DISCARDED code=400 error_id=400-out-of-order",
      "KESTRUM_SERVER_LINK_FRAME_DISCARDED code=214 error_id=214-not-broadcast",
      "KESTRUM_LINK_COMPRESSED_DEGRADED invalid-container",
      "KESTRUM_SERVER_LINK_FRAME_DISCARDED code=8012 error_id=initial-sync-family-after-sync",
      "KESTRUM_SERVER_LINK_SYNC_DISCARDED code=8023 action=after-initial-sync",
  };
  for (const char* line : lines) {
    EXPECT_EQ(err_count(line), 1U) << line << "\n" << south_->err();
  }
  EXPECT_FALSE(peer->closed_within(500ms)) << south_->err();
  users_still_chat();
}

TEST_F(ScriptedMidEndToEnd, AChannelThePeerNotesForAUserIsTheOneAJoinByNumberTakes) {
  // Bob opens #noted.
  bob_->send(frame_bytes(400, "#noted"));
  ASSERT_TRUE(next_frame_where(*bob_, [](const Frame& frame) { return frame == Frame{405, "#noted"}; }, 10s))
      << south_->err();
  std::optional<Client> peer = linked_mid();
  ASSERT_TRUE(peer.has_value()) << south_->err();
  // After its sync the peer leaves alice a note and then a server line: the line shows
  // that the note before it was taken.
  peer->send(link_frame_bytes(8003, "214 4242 0 0 0") + link_frame_bytes(8002, "alice #noted") +
             link_frame_bytes(8034, "alice 1 noted-for-you"));
  ASSERT_TRUE(next_frame_where(
                  *alice_, [](const Frame& frame) { return frame == Frame{404, "noted-for-you"}; }, 10s))
      << south_->err();
  // A join whose channel is only digits takes the noted channel, as after an invitation.
  alice_->send(frame_bytes(400, "1"));
  const std::optional<Frame> joined = next_frame_where(
      *alice_, [](const Frame& frame) { return frame.type == 405 || frame.type == 404; }, 10s);
  ASSERT_TRUE(joined.has_value()) << south_->err();
  EXPECT_EQ(*joined, (Frame{405, "#noted"}));
}

TEST_F(ScriptedMidEndToEnd, ASyncPastItsBudgetIsClosedBeforeTheFramesAfterIt) {
  std::optional<Client> peer = linked_mid();
  ASSERT_TRUE(peer.has_value()) << south_->err();
  // South admits 8 sessions: a sync may be 4096 + 4 x 8 frames. A direct 214 before and
  // after 5,000 frames: only the first is handled.
  std::string bytes = link_frame_bytes(214, "0 0 0");
  for (int i = 0; i < 5'000; ++i) {
    bytes += link_frame_bytes(404, "");
  }
  bytes += link_frame_bytes(214, "0 0 0");
  peer->send(bytes);
  EXPECT_TRUE(peer->closed_within(10s));
  // South writes its lines after the close has reached the peer: the link's end is the
  // last of them, behind the line of every frame it handled.
  EXPECT_TRUE(wait_for_count(
      *south_, "KESTRUM_SERVER_LINK_ENDED direction=inbound host=mid.example reason=sync-limit\n", 1,
      10s))
      << south_->err();
  EXPECT_EQ(err_count("code=214 error_id=214-not-broadcast"), 1U) << south_->err();
  users_still_chat();
}

} // namespace
} // namespace kestrum::e2e
