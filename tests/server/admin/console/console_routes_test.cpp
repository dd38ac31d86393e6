// The web console's routes over a scripted console user: the administrator check, the
// request rules, how the server's answer frames decide each answer, and the stream.

#include "admin/console/console_routes.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

protocol::SharedBytes scripted_frame(std::uint16_t type, const std::string& payload) {
  return protocol::SharedBytes::freeze(testing::frame_bytes(type, payload));
}

// A console user whose answers the test sets; it records what it was asked.
class ScriptedConsole final : public ConsoleSessionHolder {
public:
  std::optional<ConsoleIdentity> identity() const override { return live ? std::optional(me) : std::nullopt; }

  asio::awaitable<std::optional<ConsoleEventAnswer>> run_event(ConsoleEventKind kind,
                                                               std::string payload) override {
    events.emplace_back(kind, payload);
    if (!answer) {
      co_return std::nullopt;
    }
    co_return ConsoleEventAnswer{*answer, DeferredRelease([this] { ++released; })};
  }

  asio::awaitable<std::optional<FrameStreamReceiver>> browse(std::string payload) override {
    events.emplace_back(ConsoleEventKind::Whois, "browse " + payload);
    if (!browse_frames) {
      co_return std::nullopt;
    }
    FrameStream stream = FrameStream::create(co_await asio::this_coro::executor, 64);
    auto feeder = [](FrameStreamSender out, std::vector<protocol::SharedBytes> frames,
                   bool end) -> asio::awaitable<void> {
      for (protocol::SharedBytes& frame : frames) {
        if (!co_await out.send(std::move(frame))) {
          co_return;
        }
      }
      if (end) {
        co_await out.end();
        co_return;
      }
      // A silent target: the stream stays open until the browse gives up.
      asio::steady_timer hold(co_await asio::this_coro::executor, 300ms);
      (void)co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    asio::co_spawn(co_await asio::this_coro::executor,
                   feeder(std::move(stream.sender), *browse_frames, browse_ends), asio::detached);
    co_return std::move(stream.receiver);
  }

  bool drops_private_text(std::string_view text) const override { return text == dropped_text; }
  bool refuses_private_messages(std::string_view target) const override {
    return target == refusing_target;
  }
  bool drops_channel_text(std::string_view text) const override { return text == dropped_text; }
  void route_reply(std::vector<protocol::SharedBytes> frames, std::string_view label) override {
    routed.emplace_back(std::string(label), frames.size());
    released_when_routed.push_back(released);
  }
  std::vector<std::string> channels() const override { return joined; }
  std::optional<std::vector<MemberLine>> members(std::string_view channel) const override {
    if (channel != "#chat") {
      return std::nullopt;
    }
    return std::vector<MemberLine>{{"alice", 12, false, 3}, {"Admin", 0, false, 0}};
  }
  std::vector<admin_api::WhoisTerminalRow> terminals(std::string_view) const override {
    return terminal_rows;
  }
  std::optional<ConsoleChannelReceiver> subscribe(std::shared_ptr<WakeBell> bell) override {
    return feed->subscribe_with(std::move(bell));
  }

  bool live = true;
  ConsoleIdentity me{"Admin", true, 5};
  std::string dropped_text; // the text the server would drop without a word, said or sent
  std::string refusing_target; // the user who refuses private messages
  std::optional<std::vector<protocol::SharedBytes>> answer = std::vector<protocol::SharedBytes>{};
  std::optional<std::vector<protocol::SharedBytes>> browse_frames;
  bool browse_ends = true;
  std::vector<std::string> joined;
  std::vector<admin_api::WhoisTerminalRow> terminal_rows;
  std::shared_ptr<ConsoleChannelFeed> feed = new_console_channel_feed();
  std::vector<std::pair<ConsoleEventKind, std::string>> events;
  std::vector<std::pair<std::string, std::size_t>> routed;
  int released = 0;
  // `released` as each reply was routed.
  std::vector<int> released_when_routed;
};

class ConsoleRoutesTest : public ::testing::Test {
protected:
  AdminResponse call(std::string method, std::string path, std::string body = {},
                     bool admin = true) {
    AdminRequest request;
    request.method = std::move(method);
    const auto query = path.find('?');
    if (query != std::string::npos) {
      request.query = path.substr(query + 1);
      path.resize(query);
    }
    request.path = std::move(path);
    request.body = std::move(body);
    request.headers.set("Content-Type", "application/json");
    if (admin) {
      request.admin = AuthenticatedAdmin{std::string("root"), {}};
    }
    return testing::run_coro(io_, [&] { return router_.handle(std::move(request)); });
  }

  asio::io_context io_;
  std::shared_ptr<ScriptedConsole> console_ = std::make_shared<ScriptedConsole>();
  AdminRouter router_ = console_router(console_, ConsoleRouteOptions{40ms, 60ms});
};

TEST_F(ConsoleRoutesTest, EveryRouteWantsAnAdministrator) {
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/v1/console/channel/stream"},   {"POST", "/api/v1/console/channel/join"},
      {"POST", "/api/v1/console/channel/part"},    {"POST", "/api/v1/console/channel/speak"},
      {"GET", "/api/v1/console/channel/channels"}, {"GET", "/api/v1/console/channel/members"},
      {"POST", "/api/v1/console/im"},              {"POST", "/api/v1/console/whois"},
      {"POST", "/api/v1/console/browse"},
  };
  for (const auto& [method, path] : routes) {
    const AdminResponse response = call(method, path, R"({"channel":"#chat"})", false);
    EXPECT_EQ(response.status, 401u) << path;
    EXPECT_TRUE(response.body.empty()) << path;
    EXPECT_FALSE(response.stream) << path;
  }
  EXPECT_TRUE(console_->events.empty());
}

struct MembershipCase {
  const char* path;
  std::vector<std::uint16_t> reply;
  unsigned status;
};

TEST_F(ConsoleRoutesTest, JoinNeedsTheAcknowledgementPartOnlyNoError) {
  const MembershipCase cases[] = {
      {"/api/v1/console/channel/join", {405}, 200},
      {"/api/v1/console/channel/join", {}, 409},
      {"/api/v1/console/channel/join", {405, 404}, 409},
      {"/api/v1/console/channel/part", {}, 200},
      {"/api/v1/console/channel/part", {404}, 409},
  };
  for (const MembershipCase& c : cases) {
    std::vector<protocol::SharedBytes> frames;
    for (const std::uint16_t type : c.reply) {
      frames.push_back(scripted_frame(type, "#chat"));
    }
    console_->answer = frames;
    console_->routed.clear();
    const AdminResponse response = call("POST", c.path, R"({"channel":"#chat"})");
    EXPECT_EQ(response.status, c.status) << c.path << " " << c.reply.size();
    EXPECT_EQ(response.body, c.status == 200 ? R"({"ok":true})"
                                             : R"({"error":"console_channel_rejected","ok":false})");
    // Every answer goes on to the console, whatever the outcome.
    ASSERT_EQ(console_->routed.size(), 1u);
    EXPECT_EQ(console_->routed[0].second, c.reply.size());
  }
  EXPECT_EQ(console_->released, 5);
  EXPECT_EQ(console_->events.front(),
            (std::pair<ConsoleEventKind, std::string>{ConsoleEventKind::Join, "#chat"}));
}

TEST_F(ConsoleRoutesTest, RefusedInputNeverRuns) {
  const std::string long_text(4097, 'x');
  console_->dropped_text = "dropped";
  const std::pair<std::string, std::string> refused[] = {
      {"/api/v1/console/channel/join", R"({"channel":"#two words"})"},
      {"/api/v1/console/channel/part", R"({"channel":"  "})"},
      {"/api/v1/console/channel/speak", R"({"channel":"#chat","text":")" + long_text + "\"}"},
      {"/api/v1/console/channel/speak", R"({"channel":"#chat","text":"   "})"},
      {"/api/v1/console/im", R"({"target":"bob","text":"two\nlines"})"},
      {"/api/v1/console/im", R"({"target":"b ob","text":"hi"})"},
      {"/api/v1/console/im", R"({"target":"bob","text":"dropped"})"},
      {"/api/v1/console/channel/speak", R"({"channel":"#chat","text":"dropped"})"},
      {"/api/v1/console/whois", R"({"target":"bo\"b"})"},
      {"/api/v1/console/browse", R"({"target":"bob\u3000"})"},
  };
  for (const auto& [path, body] : refused) {
    const AdminResponse response = call("POST", path, body);
    EXPECT_EQ(response.status, 400u) << path << " " << body.substr(0, 60);
    EXPECT_TRUE(response.body.empty());
  }
  EXPECT_TRUE(console_->events.empty());
  // The body readers' own refusals.
  EXPECT_EQ(call("POST", "/api/v1/console/channel/join", "{").status, 400u);
  EXPECT_EQ(call("POST", "/api/v1/console/channel/join", R"({"channel":5})").status, 422u);
  EXPECT_EQ(call("GET", "/api/v1/console/channel/members").status, 400u);
}

TEST_F(ConsoleRoutesTest, SpeakAndPrivateMessageAnswers) {
  const std::string full(4096, 'y');
  EXPECT_EQ(call("POST", "/api/v1/console/channel/speak",
                 R"({"channel":"#chat","text":")" + full + "\"}")
                .body,
            R"({"message":null,"ok":true})");
  EXPECT_EQ(console_->events.back().second, "#chat " + full);
  // A line break is speech, not a private message.
  EXPECT_EQ(call("POST", "/api/v1/console/channel/speak", R"({"channel":"#chat","text":"a\nb"})").status,
            200u);

  console_->answer = {scripted_frame(404, "you are muzzled")};
  EXPECT_EQ(call("POST", "/api/v1/console/channel/speak", R"({"channel":"#chat","text":"hi"})").body,
            R"({"message":"you are muzzled","ok":false})");
  console_->answer = {scripted_frame(404, "\xff\xfe")};
  EXPECT_EQ(call("POST", "/api/v1/console/channel/speak", R"({"channel":"#chat","text":"hi"})").body,
            R"({"message":null,"ok":false})");

  console_->answer = {scripted_frame(404, "user bob is not online")};
  const AdminResponse refused = call("POST", "/api/v1/console/im", R"({"target":"bob","text":"hi"})");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body,
            R"({"error":"console_im_rejected","message":"user bob is not online","ok":false})");
  console_->answer = std::vector<protocol::SharedBytes>{};
  EXPECT_EQ(call("POST", "/api/v1/console/im", R"({"target":"bob","text":"hi"})").body,
            R"({"ok":true,"sender":"Admin"})");
  EXPECT_EQ(console_->events.back().second, "bob hi");
  EXPECT_EQ(console_->routed.back().first, "im");

  // A recipient who refuses private messages is the server's refusal: nothing is sent.
  console_->refusing_target = "carol";
  const std::size_t sent = console_->events.size();
  const AdminResponse unwanted = call("POST", "/api/v1/console/im", R"({"target":"carol","text":"hi"})");
  EXPECT_EQ(unwanted.status, 409u);
  EXPECT_EQ(unwanted.body, R"({"error":"console_im_rejected","message":null,"ok":false})");
  EXPECT_EQ(console_->events.size(), sent);
}

TEST_F(ConsoleRoutesTest, EventsCarryTheirWordsAndTheConsoleHearsFirst) {
  struct Case {
    std::string path;
    std::string body;
    ConsoleEventKind kind;
    std::string payload;
    std::string label;
  };
  const Case cases[] = {
      {"/api/v1/console/channel/join", R"({"channel":"#chat"})", ConsoleEventKind::Join, "#chat",
       "join"},
      {"/api/v1/console/channel/part", R"({"channel":"#chat"})", ConsoleEventKind::Part, "#chat",
       "part"},
      {"/api/v1/console/channel/speak", R"({"channel":"#chat","text":"hi there"})",
       ConsoleEventKind::Speak, "#chat hi there", "speak"},
      {"/api/v1/console/im", R"({"target":"bob","text":"hi there"})",
       ConsoleEventKind::PrivateMessage, "bob hi there", "im"},
  };
  for (const Case& c : cases) {
    const int released = console_->released;
    const std::size_t routed = console_->routed.size();
    (void)call("POST", c.path, c.body);
    ASSERT_FALSE(console_->events.empty());
    EXPECT_EQ(console_->events.back(), (std::pair{c.kind, c.payload})) << c.path;
    ASSERT_EQ(console_->routed.size(), routed + 1) << c.path;
    EXPECT_EQ(console_->routed.back().first, c.label);
    // The other members are told only once the console has its own frames.
    EXPECT_EQ(console_->released_when_routed.back(), released) << c.path;
    EXPECT_EQ(console_->released, released + 1) << c.path;
  }
}

TEST_F(ConsoleRoutesTest, NoConsoleOrNoAnswerIsUnavailable) {
  console_->answer.reset();
  EXPECT_EQ(call("POST", "/api/v1/console/channel/join", R"({"channel":"#chat"})").status, 503u);
  EXPECT_EQ(call("POST", "/api/v1/console/whois", R"({"target":"bob"})").status, 503u);
  EXPECT_EQ(call("POST", "/api/v1/console/browse", R"({"target":"bob"})").status, 503u);
  EXPECT_TRUE(console_->routed.empty());
  console_->live = false;
  EXPECT_EQ(call("POST", "/api/v1/console/im", R"({"target":"bob","text":"hi"})").status, 503u);
  EXPECT_EQ(console_->events.size(), 3u);
}

TEST_F(ConsoleRoutesTest, ChannelsAndMembers) {
  EXPECT_EQ(call("GET", "/api/v1/console/channel/channels").body, R"({"channels":[]})");
  console_->joined = {"#chat", "#jp"};
  EXPECT_EQ(call("GET", "/api/v1/console/channel/channels").body, R"({"channels":["#chat","#jp"]})");
  EXPECT_EQ(call("GET", "/api/v1/console/channel/members?channel=%23chat").body,
            R"({"channel":"#chat","members":[{"username":"alice","sharedFiles":12,"linkSpeed":3},)"
            R"({"username":"Admin","sharedFiles":0,"linkSpeed":0}]})");
  const AdminResponse missing = call("GET", "/api/v1/console/channel/members?channel=%23gone");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"console_channel_not_found"})");
}

TEST_F(ConsoleRoutesTest, WhoisAnswersAndTerminals) {
  const std::string online = "alice User 10 \"#chat\" Active 1 2 3 4 client";
  console_->answer = {scripted_frame(404, "ignored"), scripted_frame(604, online)};
  console_->terminal_rows = {{std::string("192.0.2.1"), 1, 6699, "client", 100}};
  AdminResponse one = call("POST", "/api/v1/console/whois", R"({"target":"alice"})");
  EXPECT_EQ(one.status, 200u);
  EXPECT_EQ(one.body.find("terminals"), std::string::npos) << one.body;
  EXPECT_TRUE(console_->routed.empty()); // lookups never reach the console's stream

  console_->terminal_rows.push_back({std::nullopt, 0, 0, "other", 200});
  const AdminResponse two = call("POST", "/api/v1/console/whois", R"({"target":"alice"})");
  EXPECT_NE(two.body.find(R"("terminals":[{"ip":"192.0.2.1","connectingPort":1,"dataPort":6699,)"
                          R"("software":"client","loginAt":100},{"connectingPort":0,"dataPort":0,)"
                          R"("software":"other","loginAt":200}])"),
            std::string::npos)
      << two.body;

  console_->answer = {scripted_frame(404, "user carol is not online")};
  const AdminResponse none = call("POST", "/api/v1/console/whois", R"({"target":"carol"})");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.body, R"({"error":"whois_not_found","message":"user carol is not online"})");
  console_->answer = std::vector<protocol::SharedBytes>{};
  EXPECT_EQ(call("POST", "/api/v1/console/whois", R"({"target":"carol"})").body,
            R"({"error":"whois_not_found","message":null})");
}

TEST_F(ConsoleRoutesTest, BrowseEndsAtTheEndFrameOrTheTimeLimit) {
  console_->browse_frames = {
      scripted_frame(212, "bob \"a.mp3\" h 10 128 44100 60"),
      scripted_frame(213, "bob"),
  };
  EXPECT_EQ(call("POST", "/api/v1/console/browse", R"({"target":"bob"})").body,
            R"({"complete":true,"files":[{"bitrate":128,"filename":"a.mp3","frequency":44100,)"
            R"("seconds":60,"size":10}],"message":null})");
  EXPECT_EQ(console_->events.back().second, "browse bob");

  // A target that never finishes: what came within the limit, not complete.
  console_->browse_frames = {scripted_frame(212, "bob \"b.mp3\" h 20 128 44100 61")};
  console_->browse_ends = false;
  const auto started = std::chrono::steady_clock::now();
  const AdminResponse silent = call("POST", "/api/v1/console/browse", R"({"target":"bob"})");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
  EXPECT_EQ(silent.body.substr(0, 30), R"({"complete":false,"files":[{"b)");
  io_.restart();
  io_.run_for(20ms); // lets the silent feeder see its reader gone
}

class RecordingChunks final : public AdminChunkSink {
public:
  asio::awaitable<bool> write(std::string_view chunk) override {
    chunks.emplace_back(chunk);
    co_return chunks.size() < 3;
  }
  std::vector<std::string> chunks;
};

TEST_F(ConsoleRoutesTest, TheStreamSendsEventsAndKeepAlives) {
  AdminResponse response = call("GET", "/api/v1/console/channel/stream");
  ASSERT_TRUE(response.stream);
  EXPECT_EQ(response.header("content-type"), "text/event-stream");
  RecordingChunks sink;
  io_.restart();
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { co_await response.stream(sink); },
                 asio::detached);
  asio::steady_timer later(io_, 10ms);
  later.async_wait([&](boost::system::error_code) {
    console_->feed->publish({ConsoleChannelEventKind::Public, "#chat", "alice", ""});
  });
  io_.run_for(1s);
  ASSERT_EQ(sink.chunks.size(), 3u);
  EXPECT_EQ(sink.chunks[0], "event: channel_message\nretry: 2000\n"
                            "data: {\"channel\":\"#chat\",\"kind\":\"public\",\"sender\":\"alice\","
                            "\"text\":\"\"}\n\n");
  EXPECT_EQ(sink.chunks[1], ": keep-alive\n\n");
  EXPECT_EQ(sink.chunks[2], ": keep-alive\n\n");
}

} // namespace
} // namespace kestrum
