// The web console through the real binary: the administrator acts as the server's
// console user beside a scripted client in #chat. The client's line arrives on the
// console's channel stream, the console's speech and private message reach the client,
// the client's ping is answered by the console, and whois and browse of the client
// work. The administration listens on loopback without a password, as a fresh root does.
// A private message or channel speech the server would drop without a word is refused
// to the page, and so is a private message to a recipient who refuses them; one the
// delivery drops (a frame too long to send) is reported not delivered.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace admin_console {
namespace {

using namespace std::chrono_literals;

class AdminConsoleTest : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_console_server("admin-console", "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;");
  }

  // Starts the server `name` with the usual settings and `extra_sql`, and finds its
  // administration port.
  void start_console_server(const std::string& name, const std::string& extra_sql) {
    start_server(name, [&extra_sql](unsigned short port) {
      return open_nap_settings_sql(port, "") + no_reconnect_cooldown_sql() + extra_sql;
    });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  std::string post(const std::string& path, const std::string& body) {
    return admin_call(admin_port_, "POST", path, "", body);
  }

  // The console sends alice the private message `text`, which must be the next frame she
  // gets.
  void expect_next_message(Client& alice, const std::string& text) {
    const std::string sent = post("/api/v1/console/im", R"({"target":"alice","text":")" + text + R"("})");
    ASSERT_TRUE(sent.starts_with("HTTP/1.1 200 ")) << sent;
    const std::vector<Frame> got = alice.frames(1, 10s);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].type, 205);
    EXPECT_TRUE(got[0].payload.ends_with(" " + text)) << got[0].payload;
  }

  // The console joins #chat, then `alice` (not yet logged in) logs in as alice and joins
  // it too; what she is told of it is read away.
  void console_and_alice_in_chat(Client& alice) {
    ASSERT_TRUE(post("/api/v1/console/channel/join", R"({"channel":"#chat"})").starts_with("HTTP/1.1 200 "));
    alice.send(frame_bytes(2, "alice x 0 \"e2e client 1.0\" 3"));
    ASSERT_FALSE(alice.frames(1, 20s).empty());
    alice.send(frame_bytes(400, "#chat"));
    ASSERT_TRUE(next_frame_where(alice, [](const Frame& f) { return f.type == 405; }, 10s));
    (void)alice.until_quiet();
  }

  unsigned short admin_port_ = 0;
};

TEST_F(AdminConsoleTest, TheConsoleTalksWithAClientInAChannel) {
  HttpStream stream(admin_port_, "GET /api/v1/console/channel/stream HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(admin_port_) + "\r\n\r\n");
  ASSERT_TRUE(stream.read_until("Content-Type: text/event-stream", 10s)) << stream.received();
  const std::string joined = post("/api/v1/console/channel/join", R"({"channel":"#chat"})");
  ASSERT_TRUE(joined.starts_with("HTTP/1.1 200 ")) << joined;
  EXPECT_EQ(http_body(joined), R"({"ok":true})");
  EXPECT_EQ(http_body(admin_call(admin_port_, "GET", "/api/v1/console/channel/channels")),
            R"({"channels":["#chat"]})");

  Client alice(port_);
  alice.send(frame_bytes(2, "alice x 0 \"e2e client 1.0\" 3"));
  ASSERT_FALSE(alice.frames(1, 20s).empty());
  alice.send(frame_bytes(100, "\"C:\\music\\tune.mp3\" 0123456789abcdef0123456789abcdef 4000 128 "
                              "44100 200"));
  alice.send(frame_bytes(400, "#chat"));
  (void)alice.drain();
  EXPECT_TRUE(stream.read_until(R"("kind":"joined","sender":"alice")", 10s)) << stream.received();

  alice.send(frame_bytes(402, "#chat hello console"));
  EXPECT_TRUE(stream.read_until(
      R"(data: {"channel":"#chat","kind":"public","sender":"alice","text":"hello console"})", 10s))
      << stream.received();

  // The console's own name, as its private message gives it.
  const std::string message = post("/api/v1/console/im", R"({"target":"alice","text":"psst"})");
  ASSERT_TRUE(message.starts_with("HTTP/1.1 200 ")) << message;
  const std::string console = between(http_body(message), R"("sender":")", '"');
  ASSERT_FALSE(console.empty()) << message;
  EXPECT_TRUE(holds_frame(alice.drain(), Frame{205, console + " psst"}));

  EXPECT_EQ(http_body(post("/api/v1/console/channel/speak", R"({"channel":"#chat","text":"hi alice"})")),
            R"({"message":null,"ok":true})");
  EXPECT_TRUE(holds_frame(alice.drain(), Frame{403, "#chat " + console + " hi alice"}));

  alice.send(frame_bytes(751, console + " are you there"));
  EXPECT_TRUE(holds_frame(alice.drain(), Frame{752, console + " are you there"}));

  const std::string whois = post("/api/v1/console/whois", R"({"target":"alice"})");
  ASSERT_TRUE(whois.starts_with("HTTP/1.1 200 ")) << whois;
  EXPECT_TRUE(http_body(whois).starts_with(R"({"online":true,"name":"alice",)")) << whois;
  EXPECT_NE(http_body(whois).find(R"("channels":"#chat")"), std::string::npos) << whois;
  const std::string unknown = post("/api/v1/console/whois", R"({"target":"nobody"})");
  EXPECT_TRUE(unknown.starts_with("HTTP/1.1 404 ")) << unknown;

  // The share may still be on its way to the catalogue: look again for a while.
  std::string browse;
  for (int attempt = 0; attempt < 50; ++attempt) {
    browse = http_body(post("/api/v1/console/browse", R"({"target":"alice"})"));
    if (browse.find("tune.mp3") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(browse, R"({"complete":true,"files":[{"bitrate":128,"filename":"C:\\music\\tune.mp3",)"
                    R"("frequency":44100,"seconds":200,"size":4000}],"message":null})");

  const std::string parted = post("/api/v1/console/channel/part", R"({"channel":"#chat"})");
  EXPECT_EQ(http_body(parted), R"({"ok":true})");
  EXPECT_EQ(http_body(admin_call(admin_port_, "GET", "/api/v1/console/channel/channels")),
            R"({"channels":[]})");
}

TEST_F(AdminConsoleTest, SpeechTheChannelWouldDropIsRefusedNotReportedSaid) {
  Client alice(port_);
  ASSERT_NO_FATAL_FAILURE(console_and_alice_in_chat(alice));
  // Rich text, which the channel does not pass on while the setting is off (as stored).
  const std::string rich = post("/api/v1/console/channel/speak", R"({"channel":"#chat","text":"{\\rtf1 hi}"})");
  EXPECT_TRUE(rich.starts_with("HTTP/1.1 400 ")) << rich;
  EXPECT_EQ(http_body(rich), "");
  const std::string plain = post("/api/v1/console/channel/speak", R"({"channel":"#chat","text":"plain"})");
  EXPECT_EQ(http_body(plain), R"({"message":null,"ok":true})") << plain;
  // What alice hears first is the plain line.
  const std::vector<Frame> heard = alice.frames(1, 10s);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].type, 403);
  EXPECT_TRUE(heard[0].payload.ends_with(" plain")) << heard[0].payload;
}

// A server whose private messages hold at most 16 bytes, rich text off (as stored by
// default).
class AdminConsolePrivateLimitTest : public AdminConsoleTest {
protected:
  void SetUp() override {
    start_console_server("admin-console-im-limit",
                         runtime_settings_sql({{"privateMessageByteLimit", "16"}}));
  }
};

TEST_F(AdminConsolePrivateLimitTest, AMessageTheServerWouldDropIsRefusedNotReportedSent) {
  Client alice(port_);
  alice.send(frame_bytes(2, "alice x 0 \"e2e client 1.0\" 3"));
  ASSERT_FALSE(alice.frames(1, 20s).empty());
  (void)alice.drain();
  struct Case {
    std::string text;
    bool delivered;
  };
  const std::vector<Case> cases{
      {"sixteen bytes ok", true},               // at the limit
      {"seventeen bytes x", false},             // one byte over it
      {"caf\u00e9 caf\u00e9 caf\u00e9", false}, // 14 characters, 17 bytes in UTF-8
      {R"({\\rtf1 hi})", false},                // rich text, which the server does not pass on
  };
  for (const Case& c : cases) {
    std::string body = R"({"target":"alice","text":")" + c.text + R"("})";
    const std::string answer = post("/api/v1/console/im", body);
    if (c.delivered) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << c.text << ": " << answer;
      const std::string console = between(http_body(answer), R"("sender":")", '"');
      EXPECT_TRUE(holds_frame(alice.drain(), Frame{205, console + " " + c.text})) << c.text;
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << c.text << ": " << answer;
      EXPECT_EQ(http_body(answer), "") << c.text;
    }
  }
  // Nothing of the refused ones reached alice: the next message she gets is this one.
  EXPECT_NO_FATAL_FAILURE(expect_next_message(alice, "last"));
}

// A server with the registered Moderator "Mod" (password "e2e-secret"): only operators may
// switch private messages off.
class AdminConsoleRecipientTest : public AdminConsoleTest {
protected:
  void SetUp() override {
    start_console_server("admin-console-im-recipient",
                         registered_account_sql("5A0000000000000000000000000000C1", "Mod", 2));
  }
};

TEST_F(AdminConsoleRecipientTest, ARecipientWhoWillNotHaveTheMessageIsARefusalNotASend) {
  Client mod(port_);
  mod.send(frame_bytes(2, "Mod e2e-secret 0 \"e2e client 1.0\" 3"));
  ASSERT_FALSE(mod.frames(1, 20s).empty());
  Client bob(port_);
  bob.send(frame_bytes(2, "bob x 0 \"e2e client 1.0\" 3"));
  ASSERT_FALSE(bob.frames(1, 20s).empty());
  (void)mod.until_quiet();
  (void)bob.until_quiet();
  const std::string console =
      between(http_body(post("/api/v1/console/im", R"({"target":"bob","text":"hello"})")),
              R"("sender":")", '"');
  ASSERT_FALSE(console.empty());
  (void)bob.until_quiet();

  struct Case {
    const char* name;
    Client* actor;       // sends `command` first, when there is one
    std::uint16_t type;  // of the command
    std::string command;
    std::string target;
    std::string status;  // of the answer
    std::string body;    // of a refusal; empty for a message sent
  };
  const std::string refused = R"({"error":"console_im_rejected","message":null,"ok":false})";
  const std::vector<Case> cases{
      {"a moderator who takes private messages", nullptr, 0, "", "Mod", "200", ""},
      {"a moderator who switched them off", &mod, 10203, "-MSG", "Mod", "409", refused},
      {"the same one, its name in another case", nullptr, 0, "", "mod", "409", refused},
      {"the moderator who switched them on again", &mod, 10203, "+MSG", "Mod", "200", ""},
      // The ignore list holds back users' messages, not an operator's: the console's
      // still arrives.
      {"a user who ignores the console", &bob, 322, console, "bob", "200", ""},
      {"nobody of that name", nullptr, 0, "", "nobody", "409",
       R"({"error":"console_im_rejected","message":"user nobody is not online","ok":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.actor != nullptr) {
      c.actor->send(frame_bytes(c.type, c.command));
      // A user mode change answers nothing: a whois of oneself after it shows it is done.
      c.actor->send(frame_bytes(603, c.actor == &mod ? "Mod" : "bob"));
      ASSERT_TRUE(next_frame_where(*c.actor, [](const Frame& f) { return f.type == 604; }, 10s));
      (void)c.actor->until_quiet();
    }
    const std::string text = std::string("to ") + c.target;
    const std::string answer = post("/api/v1/console/im", R"({"target":")" + c.target +
                                                              R"(","text":")" + text + R"("})");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << answer;
    Client& recipient = c.target == "bob" ? bob : mod;
    if (c.body.empty()) {
      EXPECT_EQ(http_body(answer), R"({"ok":true,"sender":")" + console + R"("})");
      EXPECT_TRUE(holds_frame(recipient.until_quiet(), Frame{205, console + " " + text}));
    } else {
      EXPECT_EQ(http_body(answer), c.body);
      EXPECT_TRUE(recipient.until_quiet().empty());
    }
  }
}

// A server whose frames hold at most 1024 bytes, below the private-message and channel
// limits (8192 each): a longer text passes the console's checks but cannot be sent.
class AdminConsoleUndeliveredTest : public AdminConsoleTest {
protected:
  void SetUp() override {
    start_console_server("admin-console-undelivered", runtime_settings_sql({{"maxPayload", "1024"}}));
  }
};

TEST_F(AdminConsoleUndeliveredTest, ATextTooLongToSendIsReportedNotDelivered) {
  Client alice(port_);
  ASSERT_NO_FATAL_FAILURE(console_and_alice_in_chat(alice));

  const std::string long_text(1500, 'x');
  const std::string im = post("/api/v1/console/im", R"({"target":"alice","text":")" + long_text + R"("})");
  EXPECT_TRUE(im.starts_with("HTTP/1.1 409 ")) << im;
  EXPECT_EQ(http_body(im), R"({"error":"console_im_undelivered","message":null,"ok":false})");
  const std::string said = post("/api/v1/console/channel/speak",
                                R"({"channel":"#chat","text":")" + long_text + R"("})");
  EXPECT_TRUE(said.starts_with("HTTP/1.1 409 ")) << said;
  EXPECT_EQ(http_body(said), R"({"error":"console_speech_undelivered","message":null,"ok":false})");

  // A text that fits goes through, and is the first alice hears.
  EXPECT_NO_FATAL_FAILURE(expect_next_message(alice, "short"));
}

} // namespace
} // namespace admin_console
} // namespace kestrum::e2e
