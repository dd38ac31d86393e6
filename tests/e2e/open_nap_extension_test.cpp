// Extension clients against the real `serve` on loopback: a client that opens with a
// capability hello is answered with the codes the server accepts, logs in as a UTF-8
// session and exchanges private messages with a CP932 client (each side reads its own
// encoding), asks for the settings that govern it and looks for the holders of a file; an encrypted client negotiates
// inside its session; and a client that reconnects takes its published share over with
// the token it got at its previous login.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"
#include "e2e/vqs1_test_client.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

// "こんにちは" in UTF-8 and in CP932.
const std::string kHelloUtf8 = "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf";
const std::string kHelloCp932 = "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd";

class OpenNapExtensionEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-extension", [](unsigned short port) {
      // The takeover test searches again while the publisher's spool waits to write.
      return open_nap_settings_sql(port, "Welcome") + repeated_searches_sql();
    });
  }

  // Logs `nick` in with a data port that answers the server's probe; the greeting's four
  // frames are read.
  void log_in(Client& client, const std::string& nick) {
    log_in_for_greeting(client, nick, "anything", 4, data_ports_.open());
  }

  // Negotiates the takeover extensions (9240, 9260), logs `nick` in and answers the
  // takeover token the server then issues (9260); empty, and a failure, when none came.
  std::string take_over_token(Client& client, const std::string& nick) {
    EXPECT_TRUE(client.connected());
    client.send(frame_bytes(9200, "1 9240 9260"));
    EXPECT_EQ(client.frames(1, 10s), (std::vector<Frame>{{9201, "1 9240 9260"}}));
    log_in(client, nick);
    return next_frame_starting(client, 9260, "").payload;
  }

  // The 9208 lines up to the 9209 count, and the count.
  template <class C>
  static std::pair<std::vector<std::string>, std::string> settings_answer(C& client) {
    std::vector<std::string> lines;
    for (;;) {
      const std::vector<Frame> next = client.frames(1, 10s);
      if (next.empty()) {
        ADD_FAILURE() << "no 9209 came";
        return {lines, ""};
      }
      if (next[0].type == 9209) {
        return {lines, next[0].payload};
      }
      EXPECT_EQ(next[0].type, 9208) << next[0];
      std::size_t start = 0;
      for (;;) {
        const std::size_t end = next[0].payload.find('\n', start);
        lines.push_back(next[0].payload.substr(start, end - start));
        if (end == std::string::npos) {
          break;
        }
        start = end + 1;
      }
    }
  }

  LoopbackDataPorts data_ports_;
};

TEST_F(OpenNapExtensionEndToEnd, AUtf8ClientTalksWithACp932ClientAndReadsItsSettings) {
  Client alice(port_);
  ASSERT_TRUE(alice.connected());
  alice.send(frame_bytes(9200, "1 9203 9207 9274 9290"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{9201, "1 9203 9207 9274 9290"}}));
  log_in(alice, "alice");
  Client bob(port_);
  log_in(bob, "bob");

  alice.send(frame_bytes(205, "bob " + kHelloUtf8));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{205, "alice " + kHelloCp932}}));
  bob.send(frame_bytes(205, "alice " + kHelloCp932));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{205, "bob " + kHelloUtf8}}));

  alice.send(frame_bytes(9207, ""));
  const auto [lines, count] = settings_answer(alice);
  EXPECT_EQ(count, "43");
  ASSERT_EQ(lines.size(), 43U);
  EXPECT_EQ(lines.front(), "chat.flood.enabled=1");
  EXPECT_EQ(lines.back(), "vwb.participants=exempt");

  // A find with a lower-case root is answered by the share path (nobody holds it); one in
  // upper case does not read and gets reply code 1.
  const std::string root(64, 'c');
  alice.send(frame_bytes(9274, "find " + root));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{9275, "end " + root + " 0"}}));
  alice.send(frame_bytes(9274, "find " + std::string(64, 'C')));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{9275, "reject 1"}}));

  // A client that did not negotiate the query or the takeover has them dropped.
  bob.send(frame_bytes(9207, "") + frame_bytes(9261, std::string(32, 'a')) +
           frame_bytes(205, "nobody hi"));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{404, "user nobody is not online"}}));
}

TEST_F(OpenNapExtensionEndToEnd, AnEncryptedClientNegotiatesInsideItsSession) {
  Vqs1Client carol(port_);
  ASSERT_TRUE(carol.connected());
  ASSERT_TRUE(carol.handshake(10s)) << server_->err_so_far();
  carol.send(frame_bytes(9200, "1 9207"));
  EXPECT_EQ(carol.frames(1, 10s), (std::vector<Frame>{{9201, "1 9207"}}));
  carol.send(frame_bytes(2, "carol anything 6699 \"e2e client 1.0\" 3"));
  ASSERT_EQ(carol.frames(4, 20s).size(), 4U) << server_->err_so_far();
  carol.send(frame_bytes(9207, "chat.im.max_bytes Chat.Im no.such_key"));
  const auto [lines, count] = settings_answer(carol);
  EXPECT_EQ(lines, (std::vector<std::string>{"chat.im.max_bytes=8192", "no.such_key=unknown"}));
  EXPECT_EQ(count, "2");
}

TEST_F(OpenNapExtensionEndToEnd, AReconnectingClientTakesItsShareOver) {
  Client watcher(port_);
  log_in(watcher, "erin");
  std::string token;
  {
    Client first(port_);
    token = take_over_token(first, "dave");
    EXPECT_EQ(token.size(), 32U);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    first.send(frame_bytes(100, "\"C:\\music\\kept.mp3\" 0123456789abcdef0123456789abcdef 123456 "
                                "128 44100 300"));
    share_done(first);
    // The share is in the catalogue once another user finds it.
    const auto published_by = std::chrono::steady_clock::now() + 30s;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < published_by) {
      watcher.send(frame_bytes(200, "FILENAME CONTAINS \"kept\""));
      for (const Frame& frame : watcher.drain()) {
        found = found || frame.type == 201;
      }
      if (!found) {
        std::this_thread::sleep_for(2s);
      }
    }
    ASSERT_TRUE(found) << server_->err_so_far();
  }
  ASSERT_TRUE(wait_until_offline(watcher, "dave")) << server_->err_so_far();

  Client second(port_);
  EXPECT_NE(take_over_token(second, "dave"), token);

  // Tokens that do not read are refused with code 1, and leave the takeover open.
  const std::string malformed[] = {token.substr(1), token + "0", "ABCDEF" + token.substr(6)};
  for (const std::string& payload : malformed) {
    second.send(frame_bytes(9261, payload));
    EXPECT_EQ(second.frames(1, 10s), (std::vector<Frame>{{9262, "fail 1"}})) << payload;
  }

  // The held share may still be on its way to the catalogue: try again until it is held.
  std::vector<Frame> answer;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    second.send(frame_bytes(9261, token));
    answer = second.frames(1, 10s);
    if (answer.empty() || answer[0].payload != "fail 2" || std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(answer.size(), 1U) << server_->err_so_far();
  EXPECT_EQ(answer[0].type, 9262);
  EXPECT_TRUE(answer[0].payload.starts_with("ok 1 123456 ")) << answer[0] << server_->err_so_far();
  EXPECT_EQ(answer[0].payload.size(), std::string("ok 1 123456 ").size() + 16) << answer[0];

  // A second takeover in the same session is refused.
  second.send(frame_bytes(9261, token));
  EXPECT_EQ(second.frames(1, 10s), (std::vector<Frame>{{9262, "fail 3"}}));
  second.send(frame_bytes(9261, "ABC"));
  EXPECT_EQ(second.frames(1, 10s), (std::vector<Frame>{{9262, "fail 3"}}));
}

// The same server with a general client payload limit of 256 bytes: an extension client
// that did not accept 9203 gets its settings in frames of at most that, one that did
// accepted gets them in one frame.
class OpenNapExtensionPayloadLimitEndToEnd : public OpenNapExtensionEndToEnd {
protected:
  void SetUp() override {
    start_server("open-nap-extension-payload-limit", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") +
             runtime_settings_sql({{"clientPayloadLimits",
                                    R"(json('{"defaultMaxPayload":256,"kestrumClientMaxPayload":65535}'))"}});
    });
  }

  // The 9208 frames of one settings answer, up to its 9209.
  static std::vector<Frame> answer_frames(Client& client) {
    std::vector<Frame> frames;
    for (;;) {
      const std::vector<Frame> next = client.frames(1, 10s);
      if (next.empty() || next[0].type != 9208) {
        EXPECT_FALSE(next.empty()) << "no 9209 came";
        return frames;
      }
      frames.push_back(next[0]);
    }
  }
};

TEST_F(OpenNapExtensionPayloadLimitEndToEnd, AClientWithout9203GetsFramesWithinTheGeneralLimit) {
  Client plain(port_);
  plain.send(frame_bytes(9200, "1 9207"));
  EXPECT_EQ(plain.frames(1, 10s), (std::vector<Frame>{{9201, "1 9207"}}));
  log_in(plain, "plain");
  plain.send(frame_bytes(9207, ""));
  const std::vector<Frame> chunks = answer_frames(plain);
  EXPECT_GT(chunks.size(), 1U);
  for (const Frame& chunk : chunks) {
    EXPECT_LE(chunk.payload.size(), 256U) << chunk.payload;
  }

  Client family(port_);
  family.send(frame_bytes(9200, "1 9203 9207"));
  EXPECT_EQ(family.frames(1, 10s), (std::vector<Frame>{{9201, "1 9203 9207"}}));
  log_in(family, "family");
  family.send(frame_bytes(9207, ""));
  const std::vector<Frame> whole = answer_frames(family);
  ASSERT_EQ(whole.size(), 1U);
  EXPECT_GT(whole[0].payload.size(), 256U);
}

} // namespace
} // namespace kestrum::e2e
