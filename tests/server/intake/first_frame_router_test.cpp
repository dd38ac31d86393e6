// The first-frame router over real loopback connections: what the first bytes choose,
// what each intake receives, the close reasons of refusals and what is counted.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "e2e/open_nap_client.hpp"
#include "intake/connection_intakes.hpp"
#include "intake/first_frame_router.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/loopback_socket_pair.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using SessionErrorKind = SessionError::Kind;

// What reached an intake.
struct Handed {
  // A plain session is described by its replay and the other routes by their decoded message, so
  // rows for it read `{"plain", 0, {}, login}`: type 0, no payload, then the raw bytes.
  Handed(std::string route_, std::uint16_t type = 0, std::string payload_ = {},
         std::string replay_ = {}, bool big_endian_ = false)
      : route(std::move(route_)), message_type(type), payload(std::move(payload_)),
        replay(std::move(replay_)), big_endian(big_endian_) {}
  std::string route; // "plain", "tls", "encrypted", "link", "guild"
  std::uint16_t message_type = 0;
  std::string payload;
  std::string replay;
  // Only the link recorder fills this in; on the other routes it keeps its default of false.
  bool big_endian = false;
};

// The answer of every recording intake, so a test can tell an intake's result from
// the router's own.
const SessionError kIntakeEnd = SessionError::of(SessionErrorKind::GhostKill);

// Shared by all the recorders of one run. `handed` stays empty until one of them is called, so an
// empty value after the run means that the router refused the connection by itself.
struct Recorder {
  std::optional<Handed> handed;
};

// An intake of kind `Intake` that records what it is handed into a shared recorder.
template <class Intake>
class RecordingIntake : public Intake {
public:
  // The derived recorders inherit this constructor, and each holds a share of the same recorder,
  // so the test can read it after the intakes are gone.
  explicit RecordingIntake(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}

protected:
  std::shared_ptr<Recorder> r_;
};

class RecordingSessions final : public RecordingIntake<ClientSessionIntake> {
public:
  using RecordingIntake::RecordingIntake;
  asio::awaitable<SessionError> serve_open_nap_session(ClientSessionStart start) override {
    // The replay holds whole frames, header included, exactly as they came off the wire, so a row
    // compares it with the bytes the client wrote.
    r_->handed = Handed{"plain", 0, {}, start.replay};
    co_return kIntakeEnd;
  }
};

class RecordingTls final : public RecordingIntake<TlsOfferIntake> {
public:
  using RecordingIntake::RecordingIntake;
  asio::awaitable<SessionError> open_nap_tls_handshake(TlsOfferStart start) override {
    // The payload is copied out of its view, since `start` ends with this coroutine while the
    // record is read after the run.
    r_->handed = Handed("tls", start.offer.message_type, std::string(start.offer.payload.view()));
    co_return kIntakeEnd;
  }
};

class RecordingEncrypted final : public RecordingIntake<EncryptedStreamIntake> {
public:
  using RecordingIntake::RecordingIntake;
  // The start value is not looked at, so the raw hello rows prove the route but not what travels
  // with it.
  asio::awaitable<SessionError> serve_encrypted_stream(EncryptedStreamStart) override {
    r_->handed = Handed("encrypted");
    co_return kIntakeEnd;
  }
};

class RecordingLinks final : public RecordingIntake<LinkAcceptor> {
public:
  using RecordingIntake::RecordingIntake;
  asio::awaitable<SessionError> accept_server_link(LinkLoginStart start) override {
    // The header byte order is recorded too: a login behind a 920 opener arrives with big-endian
    // headers, while an 8000 sent as the first frame arrives with little-endian ones.
    r_->handed = Handed{"link", start.login.message_type, std::string(start.login.payload.view()),
                        {}, start.big_endian_headers};
    co_return kIntakeEnd;
  }
};

class RecordingGuild final : public RecordingIntake<GuildPeerIntake> {
public:
  using RecordingIntake::RecordingIntake;
  // This intake returns nothing, so `kIntakeEnd` cannot come back through it. The guild row
  // therefore expects `PeerClosed`, the result the router itself gives once the peer has been
  // handed over.
  asio::awaitable<void> accept_guild_peer(GuildHelloStart start) override {
    r_->handed = Handed("guild", start.hello.message_type, std::string(start.hello.payload.view()));
    // This statement is what makes the body a coroutine; without it the function would have to
    // build and return an awaitable.
    co_return;
  }
};

// The header is four bytes, payload length and then type, each with its low byte first: type 920
// with "00" starts 02 00 98 03 and takes six bytes in all.
std::string le_frame(std::uint16_t type, const std::string& payload) {
  return testing::frame_bytes(type, payload);
}

// The same header with the high byte first: type 920 with "00" starts 00 02 03 98, and type 8000
// is written 1f 40.
std::string be_frame(std::uint16_t type, const std::string& payload) {
  return e2e::link_frame_bytes(type, payload);
}

// A link login that parses (9 fields), and two that do not.
const std::string kLinkLogin = "peer.example 8888 north 19 5 Root soft root 5";
// Nine fields again, but the eighth is "other" where the good login has "root"; the rest is equal,
// so the refusal can only come from that field.
const std::string kLoginWithoutConsoleName = "peer.example 8888 north 19 5 Root soft other 5";
// The quotes keep "5 5" together as the ninth field, so the field count is right and the repeated
// id inside it is what gets refused.
const std::string kLoginWithRepeatedId = "peer.example 8888 north 19 5 Root soft root \"5 5\"";

// The rows below fill this by position, so the order of the fields is part of the table: a field
// added in the middle shifts each value behind it, and neighbouring bools swap without a compile
// error.
struct RouteCase {
  std::string name;
  std::vector<std::string> chunks; // written one after another, a little apart
  bool close_after = false;        // the client shuts its sending side down after
  // Counts the payload without its four header bytes: with 1024, a frame of 1028 bytes passes, and
  // a header that announces 1025 is refused before anything is counted.
  std::uint64_t max_payload = 1024;
  bool raw_hello = false;
  bool with_links = false;
  bool with_guild = false;
  bool stop_first = false; // the stop watch is true before the router starts
  // `kIntakeEnd` here means that an intake gave the answer; any other value is the router's own
  // result.
  SessionError expected;
  std::optional<Handed> handed;
  // Bytes the router counts as received, headers included, which can be fewer than the client
  // wrote. The offer "1 9210" counts 4 + 6 = 10 even with two more frames behind it, while a plain
  // login counts those frames too, because they are replayed with it.
  std::uint64_t received = 0;
};

// The chunks are taken by value, so the coroutine owns them across its waits; the socket is only
// referenced and has to outlive the coroutine.
asio::awaitable<void> write_chunks(tcp::socket& client, std::vector<std::string> chunks,
                                   bool close_after) {
  for (const std::string& chunk : chunks) {
    co_await asio::async_write(client, asio::buffer(chunk), asio::use_awaitable);
    // Without the pause, loopback could join neighbouring chunks into one read, and the rows about
    // split frames would no longer test a split.
    asio::steady_timer pause(client.get_executor(), 5ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (close_after) {
    // Only the sending side is shut: the router sees the end of the stream while the client socket
    // itself stays open.
    client.shutdown(tcp::socket::shutdown_send);
  }
}

// Everything the checks need is held by value, because the context, sockets and recorder of a run
// are gone when `run_route_case` returns.
struct RouterRun {
  SessionError end;
  std::optional<Handed> handed;
  std::uint64_t received = 0;
  std::vector<std::string> lines;
};

// Each row gets its own io_context, sockets, counters and recorder, so no row can see bytes or
// results of an earlier one.
RouterRun run_route_case(const RouteCase& c) {
  asio::io_context io;
  auto [server, client] = testing::loopback_socket_pair(io);

  auto recorder = std::make_shared<Recorder>();
  // The two middle limits make room for the four-byte header, 1028 for a payload of 1024. The
  // short duration lets the rows that expect `LoginTimeout` end quickly.
  auto context = OpenNapListenerContext::create(c.max_payload, c.max_payload + 4,
                                                c.max_payload + 4, SettingsDuration{0, 200'000'000});
  // The fatal `ASSERT_TRUE` is only allowed in functions that return void, and this one returns a
  // value.
  EXPECT_TRUE(context);
  context->activity = std::make_shared<ActivityHistory>();
  context->raw_hello_enabled = std::make_shared<std::atomic<bool>>(c.raw_hello);
  context->intakes = std::make_shared<const ConnectionIntakes>(
      ConnectionIntakes{std::make_shared<RecordingSessions>(recorder),
                        std::make_shared<RecordingTls>(recorder),
                        std::make_shared<RecordingEncrypted>(recorder)});
  auto stop = std::make_shared<ConnectionStopWatch>(c.stop_first);
  // Only the sender moves into the connection; the rest of the channel stays in this function and
  // so outlives the router's run.
  auto channel = SessionEventChannel::create(io.get_executor(), 1);
  // The pointer stays null when the row asks for no links, which is how the router learns that
  // this server takes none; `guild` below works the same way.
  std::shared_ptr<LinkAcceptor> links;
  if (c.with_links) {
    links = std::make_shared<RecordingLinks>(recorder);
  }
  std::shared_ptr<GuildPeerIntake> guild;
  if (c.with_guild) {
    guild = std::make_shared<RecordingGuild>(recorder);
  }

  // Nothing is written yet: the coroutine starts when `run_coro` drives `io`, side by side with
  // the router. `detached` drops its exception, so a write that fails because the router has
  // already closed the connection does not fail the row.
  asio::co_spawn(io, write_chunks(client, c.chunks, c.close_after), asio::detached);
  // `*context` is moved from in the next statement, so this copy of the pointer is what still
  // reaches the counters after the run.
  const auto counters = context->activity;
  AcceptedConnection connection{std::move(server), std::move(*context), stop,
                                std::move(channel.sender), links, guild};
  std::vector<std::string> lines;
  // The sink writes into `lines` by reference, so `lines` is declared first and destroyed last.
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  const SessionError end = testing::run_coro(io, [&] {
    return route_accepted_connection(std::move(connection));
  });
  return RouterRun{end, recorder->handed, count_since_start(counters->received_bytes), std::move(lines)};
}

TEST(FirstFrameRouter, RoutesAndRefusals) {
  const std::string login = le_frame(2, "nick secret 6699 \"client 1.0\" 0");
  // With the raw hello off, "VQS1" reads as a little-endian header: 'V' 'Q' are 56 51, a length of
  // 0x5156 = 20822. The fifth byte belongs to the payload, so 20821 more complete the frame. The
  // rows that use it need a larger max_payload for that reason.
  const std::string vqs_frame_body(20821, 'x');
  // A first frame far longer than a read takes while it waits, sent in pieces.
  const std::string long_frame = le_frame(2, std::string(60000, 'a'));
  // Cut after 6 and 15 bytes in the row that sends it in pieces: the first piece ends two bytes
  // into the payload and travels together with the 920 opener, so what was read beyond the opener
  // must be kept for the login.
  const std::string link_login = be_frame(8000, kLinkLogin);
  // What a client writes behind its login in the same write: the session replays it.
  const std::string behind = le_frame(400, "#chat") + le_frame(205, "friend hello");
  // A login behind a 920 opener is counted only when it is accepted: 6 + 4 + its size when handed
  // to the links, just 6 when refused. An 8000 that comes first is counted even when refused, so
  // "x y" gives 4 + 3 = 7. The oversize header 04 01 1f 40 announces 0x0401 = 1025 bytes for type
  // 8000, one more than the limit.
  const RouteCase cases[] = {
      {"frames written behind the login are replayed with it", {login + behind}, false, 1024,
       false, false, false, false, kIntakeEnd, Handed{"plain", 0, {}, login + behind},
       login.size() + behind.size()},
      {"a capability offer's read takes nothing behind it", {le_frame(9200, "1 9210") + behind},
       false, 1024, false, false, false, false, kIntakeEnd, Handed("tls", 9200, "1 9210"), 10},
      {"a login frame is replayed to a plain session", {login}, false, 1024, false, false, false,
       false, kIntakeEnd, Handed{"plain", 0, {}, login}, login.size()},
      {"a first frame split across writes", {login.substr(0, 1), login.substr(1, 4), login.substr(5)},
       false, 1024, false, false, false, false, kIntakeEnd, Handed{"plain", 0, {}, login},
       login.size()},
      {"a long first frame whose header came with a few of its bytes",
       {long_frame.substr(0, 14), long_frame.substr(14, 30000), long_frame.substr(30014)}, false,
       65535, false, false, false, false, kIntakeEnd, Handed{"plain", 0, {}, long_frame},
       long_frame.size()},
      {"920 \"00\" then a big-endian login in pieces",
       {be_frame(920, "00") + link_login.substr(0, 6), link_login.substr(6, 9), link_login.substr(15)},
       false, 1024, false, true, false, false, kIntakeEnd, Handed{"link", 8000, kLinkLogin, {}, true},
       6 + link_login.size()},
      {"9000 without a guild runtime is a plain client", {le_frame(9000, "hello")}, false, 1024,
       false, false, false, false, kIntakeEnd, Handed{"plain", 0, {}, le_frame(9000, "hello")}, 9},
      {"9000 with a guild runtime is a guild peer", {le_frame(9000, "hello")}, false, 1024, false,
       false, true, false, SessionError::of(SessionErrorKind::PeerClosed), Handed("guild", 9000, "hello"), 9},
      {"9200 is the capability offer", {le_frame(9200, "1 9210")}, false, 1024, false, false, false,
       false, kIntakeEnd, Handed("tls", 9200, "1 9210"), 10},
      {"9999 is a plain client", {le_frame(9999, "")}, false, 1024, false, false, false, false,
       kIntakeEnd, Handed{"plain", 0, {}, le_frame(9999, "")}, 4},
      // Without links the opener ends at once: the login behind it is never read.
      {"920 \"00\" and a login without links", {le_frame(920, "00") + be_frame(8000, kLinkLogin)},
       false, 1024, false, false, false, false, SessionError::wrong_message_type(8000),
       std::nullopt, 6},
      {"920 \"00\" written big-endian, and a login, without links",
       {be_frame(920, "00") + be_frame(8000, kLinkLogin)}, false, 1024, false, false, false, false,
       SessionError::wrong_message_type(8000), std::nullopt, 6},
      {"920 \"00\" and no login, without links", {le_frame(920, "00")}, false, 1024, false, false,
       false, false, SessionError::wrong_message_type(8000), std::nullopt, 6},
      {"920 \"00\" and no login, with links", {le_frame(920, "00")}, false, 1024, false, true,
       false, false, SessionError::of(SessionErrorKind::LoginTimeout), std::nullopt, 6},
      {"920 \"00\" then a big-endian login whose names lack the console name",
       {be_frame(920, "00") + be_frame(8000, kLoginWithoutConsoleName)}, false, 1024, false, true,
       false, false, SessionError::rejected(ProtocolRejection::MalformedLogin), std::nullopt, 6},
      {"920 \"0\" is refused and still counted", {le_frame(920, "0")}, false, 1024, false, false,
       false, false, SessionError::rejected(ProtocolRejection::MalformedLogin), std::nullopt, 5},
      {"920 \"000\"", {le_frame(920, "000")}, false, 1024, false, true, false, false,
       SessionError::rejected(ProtocolRejection::MalformedLogin), std::nullopt, 7},
      {"920 \"00\" then a big-endian login with links",
       {be_frame(920, "00") + be_frame(8000, kLinkLogin)}, false, 1024, false, true, false, false,
       kIntakeEnd, Handed{"link", 8000, kLinkLogin, {}, true}, 6 + 4 + kLinkLogin.size()},
      {"920 \"00\" then a big-endian frame that is no login",
       {le_frame(920, "00") + be_frame(8000, "x")}, false, 1024, false, true, false, false,
       SessionError::rejected(ProtocolRejection::MalformedLogin), std::nullopt, 6},
      {"920 \"00\" then an oversize big-endian header", {le_frame(920, "00") + "\x04\x01\x1f\x40"},
       false, 1024, false, true, false, false, SessionError::rejected(ProtocolRejection::Framing),
       std::nullopt, 6},
      {"920 \"00\" then the peer closes", {le_frame(920, "00")}, true, 1024, false, true, false,
       false, SessionError::of(SessionErrorKind::Io), std::nullopt, 6},
      {"an unparsable 8000 is malformed even without links", {le_frame(8000, "x y")}, false, 1024,
       false, false, false, false, SessionError::rejected(ProtocolRejection::MalformedLogin),
       std::nullopt, 7},
      {"an 8000 with a repeated id", {le_frame(8000, kLoginWithRepeatedId)}, false, 1024, false,
       true, false, false, SessionError::rejected(ProtocolRejection::MalformedLogin), std::nullopt,
       4 + kLoginWithRepeatedId.size()},
      {"a well-formed 8000 without links", {le_frame(8000, kLinkLogin)}, false, 1024, false, false,
       false, false, SessionError::wrong_message_type(8000), std::nullopt, 4 + kLinkLogin.size()},
      {"a well-formed 8000 with links", {le_frame(8000, kLinkLogin)}, false, 1024, false, true,
       false, false, kIntakeEnd, Handed{"link", 8000, kLinkLogin, {}, false},
       4 + kLinkLogin.size()},
      {"a payload of exactly max_payload", {le_frame(2, std::string(1024, 'a'))}, false, 1024, false,
       false, false, false, kIntakeEnd, Handed{"plain", 0, {}, le_frame(2, std::string(1024, 'a'))},
       1028},
      {"one byte over max_payload", {le_frame(2, std::string(1025, 'a'))}, false, 1024, false, false,
       false, false, SessionError::rejected(ProtocolRejection::Framing), std::nullopt, 0},
      {"the raw hello while the switch is on", {"VQS1C"}, false, 1024, true, false, false, false,
       kIntakeEnd, Handed("encrypted"), 0},
      {"the raw hello bytes while the switch is off are a frame header",
       {"VQS1C" + vqs_frame_body}, false, 65535, false, false, false, false, kIntakeEnd,
       Handed{"plain", 0, {}, "VQS1C" + vqs_frame_body}, 5 + vqs_frame_body.size()},
      {"VQS1 and another byte with the switch on is a frame",
       {"VQS1x" + vqs_frame_body}, false, 65535, true, false, false, false, kIntakeEnd,
       Handed{"plain", 0, {}, "VQS1x" + vqs_frame_body}, 5 + vqs_frame_body.size()},
      {"the peer closes inside the header", {"\x05"}, true, 1024, false, false, false, false,
       SessionError::of(SessionErrorKind::PeerClosed), std::nullopt, 0},
      {"the peer closes inside the payload", {login.substr(0, 6)}, true, 1024, false, false, false,
       false, SessionError::of(SessionErrorKind::PeerClosed), std::nullopt, 0},
      {"a peer that sends nothing", {}, false, 1024, false, false, false, false,
       SessionError::of(SessionErrorKind::LoginTimeout), std::nullopt, 0},
      {"a stop already set wins over a ready frame", {login}, false, 1024, false, false, false, true,
       SessionError::of(SessionErrorKind::Shutdown), std::nullopt, 0},
  };
  for (const RouteCase& c : cases) {
    const RouterRun run = run_route_case(c);
    // The debug name is printed with the row's name, since all rows share these lines and a
    // failure would otherwise not tell which one broke.
    EXPECT_EQ(run.end, c.expected) << c.name << ": " << error_debug(run.end);
    EXPECT_EQ(run.received, c.received) << c.name;
    EXPECT_TRUE(run.lines.empty()) << c.name << ": the router writes no line";
    // This must be fatal: the checks below read both optionals after testing only the expected
    // one.
    ASSERT_EQ(run.handed.has_value(), c.handed.has_value()) << c.name;
    if (c.handed) {
      EXPECT_EQ(run.handed->route, c.handed->route) << c.name;
      EXPECT_EQ(run.handed->message_type, c.handed->message_type) << c.name;
      EXPECT_EQ(run.handed->payload, c.handed->payload) << c.name;
      // For plain sessions this is the check that matters: it shows that the bytes read to choose
      // the route are neither lost nor repeated.
      EXPECT_EQ(run.handed->replay, c.handed->replay) << c.name;
      EXPECT_EQ(run.handed->big_endian, c.handed->big_endian) << c.name;
    }
  }
}

// The client never writes and stays open to the end of the test, so neither a frame nor a close
// can end the wait.
TEST(FirstFrameRouter, StopWhileWaitingForTheFirstFrame) {
  asio::io_context io;
  auto [server, client] = testing::loopback_socket_pair(io);
  // The duration is far longer than the 20 ms before the stop, so a timeout cannot be taken for
  // the shutdown. Intakes and counters are left unset because this path ends before a route is
  // chosen.
  auto context = OpenNapListenerContext::create(1024, 1028, 1028, SettingsDuration{60, 0});
  ASSERT_TRUE(context);
  auto stop = std::make_shared<ConnectionStopWatch>(false);
  asio::steady_timer later(io, 20ms);
  // The handler holds its own share of the watch, since the connection takes another and may be
  // gone first.
  later.async_wait([stop](boost::system::error_code) { stop->set(true); });
  AcceptedConnection connection{std::move(server), std::move(*context), stop, {}, nullptr, nullptr};
  // The stop is set on the same io_context while the router waits in it, so the result shows that
  // a change of the watch wakes a pending read; the table covers only a stop set beforehand.
  const SessionError end =
      testing::run_coro(io, [&] { return route_accepted_connection(std::move(connection)); });
  EXPECT_EQ(end, SessionError::of(SessionErrorKind::Shutdown));
}

TEST(FirstFrameRouter, CloseReasonDebugNames) {
  // One error of each shape: with a number inside, with a plain reason, without detail, and with a
  // login reason nested in it.
  const std::pair<SessionError, std::string> cases[] = {
      {SessionError::wrong_message_type(8000), "Rejected(WrongMessageType { message_type: 8000 })"},
      {SessionError::rejected(ProtocolRejection::Framing), "Rejected(Framing)"},
      {SessionError::of(SessionErrorKind::LoginTimeout), "LoginTimeout"},
      {SessionError::registered_login_rejected(RegisteredLoginRejection::WrongPassword),
       "RegisteredLoginRejected(WrongPassword)"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error_debug(error), text);
  }
  // The numeric codes are pinned apart from the names, so a change that renumbers these two fails
  // here even when the texts stay the same.
  EXPECT_EQ(SessionError::rejected(ProtocolRejection::MalformedLogin).code(), 1);
  EXPECT_EQ(SessionError::of(SessionErrorKind::Io).code(), 17);
}

} // namespace
} // namespace kestrum
