// The TLS offer intake over real loopback connections: the answer to the offer, the
// upgrade and its refusals, what the session is handed, and the login deadline.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "async/race.hpp"
#include "intake/tls_offer_intake.hpp"
#include "observability/counters.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/loopback_socket_pair.hpp"
#include "server/support/open_nap_tls_test_support.hpp"
#include "server/support/tls_test_client.hpp"
#include "transport/tls_session_transport.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace kestrum::race_operators;
using SessionErrorKind = SessionError::Kind;
using Clock = std::chrono::steady_clock;

const SessionError kSessionEnd = SessionError::of(SessionErrorKind::GhostKill);
// Expected for a 9210 with a payload, for bytes sent right behind a 9210 and for a failed TLS
// handshake.
const SessionError kFraming = SessionError::rejected(ProtocolRejection::Framing);

std::string frame(std::uint16_t type, const std::string& payload) {
  return testing::frame_bytes(type, payload);
}

// One plain frame from the raw socket, as "type:payload"; empty when none came.
std::string read_raw_frame(testing::TlsTestClient& client) {
  // The header is two little-endian 16-bit numbers, the payload length and then the type. The
  // bytes 00 00 FB 23 give length 0 and type 0x23FB, which is 9211, so the result is "9211:".
  const std::string header = client.receive_raw(4, 3s);
  // A connection closed or silent for 3 s yields fewer than four bytes. The cases write that as an
  // empty string where no answer may come.
  if (header.size() != 4) {
    return {};
  }
  // char may be signed; without the cast a byte such as 0xFB would turn negative and spoil the
  // shifted sum.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(header[i]); };
  const std::size_t length = byte(0) | (byte(1) << 8);
  const unsigned type = byte(2) | (byte(3) << 8);
  return std::to_string(type) + ":" + client.receive_raw(length, 3s);
}

// What the session was handed.
struct HandedSession {
  bool tls = false;
  std::optional<std::string> replay;
  XkpFlags flags;
  std::optional<Clock::time_point> deadline;
  std::string session_bytes; // what the session read from its transport
};

// How the certificate side looks to the intake.
enum class Certificate { Ready, Disabled, NoneAvailable, NoRuntime, VanishesAfterAnswer };

// Each member has a default, so a case names only what it needs. Designated initialisers must
// follow the order of declaration, so moving a member here means reordering the cases too.
struct OfferCase {
  std::string name{};
  std::string offer{};
  Certificate certificate = Certificate::Ready;
  // The client's part after the connection is handed to the intake; it records what it
  // saw in `seen`.
  std::function<void(testing::TlsTestClient&, std::vector<std::string>& seen)> client{};
  std::size_t session_reads = 0; // bytes the session reads before it answers "pong"
  SessionError expected = kSessionEnd;
  std::vector<std::string> seen{};
  // Empty means that the session must not be started at all.
  std::optional<HandedSession> handed{};
  std::uint64_t login_timeout_ms = 5000;
  // The stop watch is already set when the intake starts.
  bool stop_first = false;
};

// seen is filled by the client thread and the other members by the thread that runs the intake.
// run_offer_case joins the client before it returns, so a test may read them all without locking.
struct OfferRun {
  SessionError end;
  std::optional<HandedSession> handed;
  std::vector<std::string> seen;
  std::vector<std::string> lines;
  Clock::time_point started;
  Clock::time_point ended;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

// VanishesAfterAnswer begins with the same runtime as Ready, because TLS has to be offered first.
// run_offer_case takes the provider away later.
std::shared_ptr<const OpenNapTlsRuntime> runtime_for(Certificate certificate) {
  switch (certificate) {
  case Certificate::Ready:
  case Certificate::VanishesAfterAnswer:
    return testing::test_tls_runtime();
  case Certificate::Disabled:
    return testing::test_tls_runtime(false);
  case Certificate::NoneAvailable:
    return testing::test_tls_runtime(true, false);
  case Certificate::NoRuntime:
    return nullptr;
  }
  return nullptr;
}

// How long each side of an exchange waits for the other's next bytes. It only bounds a
// failure: two busy cores running sanitized TLS handshakes beside other tests have taken
// more than 3 s between one side's send and the other's read.
constexpr auto kExchangeLimit = 20s;

// The session stand-in: reads `reads` bytes from its transport, answers "pong" through it
// and ends with kSessionEnd.
asio::awaitable<SessionError> record_session(SessionStart start, std::size_t reads,
                                             std::optional<HandedSession>& handed) {
  HandedSession seen;
  // Looks at the actual type of the transport, so a case can tell a real upgrade from flags that
  // merely say TLS was agreed.
  seen.tls = dynamic_cast<TlsSessionTransport*>(start.stream.get()) != nullptr;
  seen.replay = start.replay_bytes;
  seen.flags = start.xkp_flags;
  seen.deadline = start.login_deadline;
  asio::steady_timer limit(co_await asio::this_coro::executor);
  // Set once before the loop: the limit covers the whole read, however many pieces it arrives in.
  limit.expires_after(kExchangeLimit);
  std::vector<char> chunk(256);
  while (seen.session_bytes.size() < reads) {
    // Goes on with whichever comes first, readable data (index 0) or the limit (index 1). as_tuple
    // makes the timer wait deliver its error as a value, so its cancellation does not throw.
    auto ready = co_await (start.stream->wait_readable() ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ready.index() == 1) {
      break;
    }
    std::size_t got = 0;
    boost::system::error_code error;
    const auto progress = start.stream->read_some(chunk, got, error);
    // WouldBlock leads back to the wait: under TLS a readable socket may hold only part of a
    // record or no application data. Any result besides it and Data ends the reading, and the
    // short session_bytes then fail the comparison.
    if (progress == ReadProgress::Data) {
      seen.session_bytes.append(chunk.data(), got);
    } else if (progress != ReadProgress::WouldBlock) {
      break;
    }
  }
  std::string_view pong = "pong";
  for (;;) {
    boost::system::error_code error;
    // Pending means the socket took no more for now, so the loop waits until it is writable and
    // calls again. Any other result leaves the loop, a failure too; the client notices that by the
    // missing "pong".
    if (start.stream->write_all_and_flush(pong, error) != WriteProgress::Pending) {
      break;
    }
    co_await wait_socket_writable(start.stream->socket());
  }
  // upgrade_and_ping waits for the close_notify that this sends on a TLS transport.
  co_await start.stream->close_orderly();
  handed = std::move(seen);
  co_return kSessionEnd;
}

OfferRun run_offer_case(const OfferCase& c) {
  OfferRun run;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const unsigned short port = acceptor.local_endpoint().port();

  auto context = OpenNapListenerContext::create(1024, 1028, 1028, SettingsDuration{5, 0});
  EXPECT_TRUE(context);
  // Must be stored before the intake starts, since the deadline is fixed when the offer is
  // handled.
  context->login_timeout_ms->store(c.login_timeout_ms);
  // A fresh history for each run keeps the byte counts of one case out of the next.
  context->activity = std::make_shared<ActivityHistory>();
  context->open_nap_tls = runtime_for(c.certificate);
  const auto runtime = context->open_nap_tls;
  const auto counters = context->activity;

  // The client's calls block, so it has a thread of its own while this one runs the io_context.
  std::thread client([&] {
    testing::TlsTestClient tls(port);
    // The order makes the case: reading the answer first proves that TLS was offered, and
    // detaching the provider before the client sends 9210 means the intake finds no certificate
    // when that frame arrives.
    if (c.certificate == Certificate::VanishesAfterAnswer) {
      run.seen.push_back(read_raw_frame(tls));
      runtime->resolver->attach_provider(nullptr);
    }
    c.client(tls, run.seen);
  });

  std::vector<std::string> lines;
  ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  auto intake = make_tls_offer_intake(SessionServicesHandles{}, [&](SessionStart start) {
    return record_session(std::move(start), c.session_reads, run.handed);
  });
  // For stop_first the watch is set before the intake sees it, so the case does not depend on
  // timing.
  auto stop = std::make_shared<ConnectionStopWatch>(c.stop_first);
  run.end = testing::run_coro(io, [&]() -> asio::awaitable<SessionError> {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    // Taken after the accept and before the intake gets the connection, so the deadline it
    // computes cannot lie earlier than this moment plus the timeout.
    run.started = Clock::now();
    // The 9200 offer is handed over as a frame already read. The client never sends it, which is
    // why it is missing from the bytes counted as received.
    TlsOfferStart start{std::move(socket), *context,
                        protocol::Frame{9200, protocol::SharedBytes::copy_of(c.offer)}, stop,
                        SessionEventSender{}};
    const SessionError end = co_await intake->open_nap_tls_handshake(std::move(start));
    run.ended = Clock::now();
    co_return end;
  });
  // The client thread writes run.seen through a reference, so it must have ended before run is
  // returned.
  client.join();
  run.lines = std::move(lines);
  run.received = count_since_start(counters->received_bytes);
  run.sent = count_since_start(counters->transmitted_bytes);
  return run;
}

// Client steps.
auto expect_frames(std::size_t count) {
  return [count](testing::TlsTestClient& tls, std::vector<std::string>& seen) {
    for (std::size_t i = 0; i < count; ++i) {
      seen.push_back(read_raw_frame(tls));
    }
  };
}

// Reads the answer (unless the case already did), sends `bytes` raw, reads `answers`
// more plain frames, then "pong" in plain.
auto send_then(std::string bytes, std::size_t answers, bool answer_read = false) {
  // Captures copies, because the step is stored in an OfferCase and runs after this call has
  // returned.
  return [=](testing::TlsTestClient& tls, std::vector<std::string>& seen) {
    if (!answer_read) {
      seen.push_back(read_raw_frame(tls));
    }
    EXPECT_TRUE(tls.send_raw(bytes));
    for (std::size_t i = 0; i < answers; ++i) {
      seen.push_back(read_raw_frame(tls));
    }
    // Empty when the server closes without starting a session, as the two framing cases expect.
    seen.push_back(tls.receive_raw(4, kExchangeLimit));
  };
}

// 9201, 9210 → 9211, the handshake, "ping" over TLS and "pong" back over TLS.
void upgrade_and_ping(testing::TlsTestClient& tls, std::vector<std::string>& seen) {
  seen.push_back(read_raw_frame(tls));
  // A failed ASSERT leaves only this function. The entries then missing from seen make the
  // caller's comparison fail as well.
  ASSERT_TRUE(tls.send_raw(frame(9210, "")));
  seen.push_back(read_raw_frame(tls));
  // The handshake may start only after 9211 has been read: bytes that arrive right behind 9210 end
  // the connection with a framing error.
  ASSERT_TRUE(tls.handshake());
  ASSERT_TRUE(tls.send("ping"));
  seen.push_back("tls:" + tls.receive(4, kExchangeLimit));
  seen.push_back(tls.close_notify_within(kExchangeLimit) ? "close_notify" : "no close_notify");
}

XkpFlags flags_accepting(std::initializer_list<XkpAccept> codes) {
  XkpFlags flags;
  flags.hello_permitted = false;
  for (const XkpAccept code : codes) {
    // The array is indexed by the enumerator's value, and the entry is set to 1 for an accepted
    // code; the others keep their default.
    flags.accept[static_cast<std::size_t>(code)] = 1;
  }
  return flags;
}

// Leaves the deadline empty, as it depends on when the run started. The test checks it separately
// against a time window.
HandedSession handed(bool tls, std::optional<std::string> replay, XkpFlags flags,
              std::string session_bytes) {
  HandedSession out;
  out.tls = tls;
  out.replay = std::move(replay);
  out.flags = flags;
  out.session_bytes = std::move(session_bytes);
  return out;
}

TEST(TlsOfferIntake, AnswersUpgradesAndRefuses) {
  // The flags record what the 9201 answer agreed to, not what the connection ended up using. The
  // vanished certificate and the replayed login therefore expect these flags together with a plain
  // transport.
  const XkpFlags tls_agreed = flags_accepting({XkpAccept::Tls, XkpAccept::Punch});
  const XkpFlags plain_agreed = flags_accepting({XkpAccept::Punch});
  const std::string login = frame(2, "nick secret 0 \"client\" 0");
  // The answer repeats the offered codes the server accepts: "1 9210 9270" comes back whole with a
  // certificate ready and as "1 9270" without one. For 9210 the client then gets 9211 to go ahead
  // or 9212 to stay in plain, and a session starts in both cases.
  const std::vector<OfferCase> cases = {
      {.name = "TLS agreed and started: the session runs over TLS",
       .offer = "1 9210 9270",
       .client = upgrade_and_ping,
       .session_reads = 4,
       .seen = {"9201:1 9210 9270", "9211:", "tls:pong", "close_notify"},
       .handed = handed(true, std::nullopt, tls_agreed, "ping")},
      {.name = "TLS switched off: not offered; a 9210 sent anyway reaches the session",
       .offer = "1 9210 9270",
       .certificate = Certificate::Disabled,
       .client = send_then(frame(9210, ""), 0),
       .session_reads = 4,
       .seen = {"9201:1 9270", "pong"},
       .handed = handed(false, std::nullopt, plain_agreed, frame(9210, ""))},
      {.name = "no certificate now: not offered",
       .offer = "1 9210 9270",
       .certificate = Certificate::NoneAvailable,
       .client = expect_frames(1),
       .seen = {"9201:1 9270"},
       .handed = handed(false, std::nullopt, plain_agreed, "")},
      {.name = "no TLS runtime: not offered",
       .offer = "1 9210",
       .certificate = Certificate::NoRuntime,
       .client = expect_frames(1),
       .seen = {"9201:1"},
       .handed = handed(false, std::nullopt, flags_accepting({}), "")},
      {.name = "the certificate vanished before 9210: 9212 and a plain session",
       .offer = "1 9210 9270",
       .certificate = Certificate::VanishesAfterAnswer,
       .client = send_then(frame(9210, ""), 1, true),
       .seen = {"9201:1 9210 9270", "9212:1", "pong"},
       .handed = handed(false, std::nullopt, tls_agreed, "")},
      {.name = "another frame in place of 9210 is replayed to a plain session",
       .offer = "1 9210 9270",
       .client = send_then(login, 0),
       .seen = {"9201:1 9210 9270", "pong"},
       .handed = handed(false, login, tls_agreed, "")},
      {.name = "version 0 is declined and goes on in plain",
       .offer = "0 9210",
       .client = expect_frames(1),
       .seen = {"9202:1"},
       .handed = handed(false, std::nullopt, flags_accepting({}), "")},
      {.name = "an undecodable offer is not answered",
       .offer = "1 9210 x",
       .client = expect_frames(1),
       .expected = SessionError::rejected(ProtocolRejection::MalformedLogin),
       .seen = {""},
       .handed = std::nullopt},
      {.name = "9210 with a payload",
       .offer = "1 9210",
       .client = send_then(frame(9210, "x"), 0),
       .expected = kFraming,
       .seen = {"9201:1 9210", ""},
       .handed = std::nullopt},
      {.name = "bytes sent right behind 9210",
       .offer = "1 9210",
       .client = send_then(frame(9210, "") + "\x16\x03\x01", 0),
       .expected = kFraming,
       .seen = {"9201:1 9210", ""},
       .handed = std::nullopt},
      {.name = "stopped while waiting for the next frame: the answer still went out",
       .offer = "1 9210",
       .client = expect_frames(1),
       .expected = SessionError::of(SessionErrorKind::Shutdown),
       .seen = {"9201:1 9210"},
       .handed = std::nullopt,
       .stop_first = true},
  };
  for (const OfferCase& c : cases) {
    SCOPED_TRACE(c.name);
    const OfferRun run = run_offer_case(c);
    EXPECT_EQ(error_debug(run.end), error_debug(c.expected));
    EXPECT_EQ(run.seen, c.seen);
    // Has to be an ASSERT, since the checks below dereference run.handed.
    ASSERT_EQ(run.handed.has_value(), c.handed.has_value());
    if (c.handed) {
      EXPECT_EQ(run.handed->tls, c.handed->tls);
      EXPECT_EQ(run.handed->replay, c.handed->replay);
      EXPECT_EQ(run.handed->flags, c.handed->flags);
      EXPECT_EQ(run.handed->session_bytes, c.handed->session_bytes);
      // The deadline fixed when the intake started, unchanged.
      ASSERT_TRUE(run.handed->deadline.has_value());
      // With the default of 5000 ms the deadline must lie at least 5000 and less than 5300 ms
      // after the start. The 300 ms cover the gap between taking the start time and the intake
      // fixing its deadline.
      const auto expected_deadline = run.started + std::chrono::milliseconds(c.login_timeout_ms);
      EXPECT_GE(*run.handed->deadline, expected_deadline);
      EXPECT_LT(*run.handed->deadline, expected_deadline + 300ms);
    }
    // No case in this table may write a diagnostic line, the refused ones included. The streamed
    // message is evaluated only when the check fails, so front() is not called on an empty vector.
    EXPECT_TRUE(run.lines.empty()) << run.lines.front();
  }
}

TEST(TlsOfferIntake, CountsTheFramesOfTheExchange) {
  // handed is given here but not compared; this test looks only at the end and the two counters.
  OfferCase c{.name = "", .offer = "1 9210", .client = upgrade_and_ping, .session_reads = 4,
              .handed = HandedSession{}};
  const OfferRun run = run_offer_case(c);
  EXPECT_EQ(run.end, kSessionEnd);
  EXPECT_EQ(run.received, 4U);                  // 9210; TLS traffic is the session's
  // Each frame has a 4-byte header. 9201 adds the 6 characters of "1 9210" and 9211 has no
  // payload, so 14 bytes in all; the "pong" sent over TLS is not among them.
  EXPECT_EQ(run.sent, (4U + 6U) + 4U);          // 9201 "1 9210", 9211
}

TEST(TlsOfferIntake, FailedHandshakeIsLoggedWithThePeerAddress) {
  OfferCase c{.name = "",
              .offer = "1 9210",
              .client =
                  [](testing::TlsTestClient& tls, std::vector<std::string>& seen) {
                    seen.push_back(read_raw_frame(tls));
                    ASSERT_TRUE(tls.send_raw(frame(9210, "")));
                    seen.push_back(read_raw_frame(tls));
                    // Plain text where the server expects a ClientHello. It is sent after 9211 has
                    // been read, so it fails in the handshake and not as bytes sent too early
                    // behind 9210.
                    ASSERT_TRUE(tls.send_raw("GET / HTTP/1.1\r\n\r\n"));
                    (void)tls.receive_raw(1 << 16, 3s);
                  }};
  const OfferRun run = run_offer_case(c);
  EXPECT_EQ(run.end, kFraming);
  // 9211 had already gone out, so the refusal comes from the handshake itself.
  EXPECT_EQ(run.seen, (std::vector<std::string>{"9201:1 9210", "9211:"}));
  ASSERT_EQ(run.lines.size(), 1U);
  EXPECT_TRUE(run.lines[0].starts_with("KESTRUM_OPEN_NAP_TLS_HANDSHAKE_FAILED ip=127.0.0.1 error="))
      << run.lines[0];
  // The compared text is the line with an empty error and its line end, so a longer line must
  // carry an error message.
  EXPECT_GT(run.lines[0].size(), std::string_view("KESTRUM_OPEN_NAP_TLS_HANDSHAKE_FAILED ip=127.0.0.1 error=\n").size());
}

// The login deadline is fixed when the offer is handled: time spent before 9210 counts
// against the wait for the handshake.
TEST(TlsOfferIntake, LoginDeadlineCountsFromTheOffer) {
  struct Row {
    std::string name;
    bool send_9210;
    std::uint64_t login_timeout_ms;
  };
  // The second row sends 9210 halfway through a 4 s wait and then stays silent: counted
  // from the offer the wait ends 4 s after it; counted from 9210 it could not end before
  // 4 s after 9210 was sent. The 2 s before 9210 are what tells the two apart, and a slow
  // machine only adds to them; the 2 s after let 9210 arrive before the deadline (one
  // that arrives later tells nothing, and the bound holds all the more).
  static constexpr auto kPauseBefore9210 = 2000ms;
  const std::vector<Row> rows = {
      {"silence after the answer", false, 2000},
      {"silence after 9211, having paused before 9210", true, 4000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Written by the client thread and read after run_offer_case has joined it. It stays empty in
    // the row that sends no 9210.
    std::optional<Clock::time_point> sent_9210;
    OfferCase c{.name = row.name,
                .offer = "1 9210",
                .client =
                    [&row, &sent_9210](testing::TlsTestClient& tls, std::vector<std::string>& seen) {
                      seen.push_back(read_raw_frame(tls));
                      if (row.send_9210) {
                        std::this_thread::sleep_for(kPauseBefore9210);
                        sent_9210 = Clock::now();
                        ASSERT_TRUE(tls.send_raw(frame(9210, "")));
                        seen.push_back(read_raw_frame(tls));
                      }
                      (void)tls.receive_raw(1, 10s); // silent until the server closes
                    },
                .login_timeout_ms = row.login_timeout_ms};
    const OfferRun run = run_offer_case(c);
    EXPECT_EQ(run.end, SessionError::of(SessionErrorKind::LoginTimeout));
    const auto ms = [](Clock::duration span) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    };
    // Signed like the millisecond counts it is compared with, so the subtraction and the
    // comparisons stay signed.
    const auto timeout = static_cast<std::int64_t>(row.login_timeout_ms);
    // ms() cuts off fractions, and the bound leaves 10 ms of room: 1990 ms for the first row, 3990
    // ms for the second.
    EXPECT_GE(ms(run.ended - run.started), timeout - 10);
    if (row.send_9210) {
      ASSERT_TRUE(sent_9210.has_value());
      // The server took 9210 no earlier than it was sent, so a wait counted from 9210
      // ends this long after the sending or later.
      EXPECT_LT(ms(run.ended - *sent_9210), timeout);
    }
  }
}

TEST(TlsOfferIntake, Ipv4Clients) {
  // An IPv4 address mapped into IPv6 counts as IPv4, as a dual-stack socket reports such peers in
  // that form. The loopback "::1" and the unspecified "::" must not, although they too are mostly
  // zero bytes.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"192.0.2.7", true}, {"::ffff:192.0.2.7", true}, {"2001:db8::7", false},
      {"::1", false},      {"::", false},
  };
  for (const auto& [text, expected] : rows) {
    EXPECT_EQ(is_ipv4_client(asio::ip::make_address(text)), expected) << text;
  }
}

TEST(TlsOfferIntake, ProbeOneByte) {
  asio::io_context io;
  auto [server, client] = testing::loopback_socket_pair(io);
  // Must come back with false at once and not wait for data, or the test would hang here, as
  // nothing has been written yet.
  EXPECT_FALSE(probe_one_byte(server)); // connected and silent
  asio::write(client, asio::buffer(std::string_view("ab")));
  // Gives the two bytes time to reach the other socket, since the probe does not wait for them.
  std::this_thread::sleep_for(50ms);
  // Each probe takes a single byte off the stream, so "ab" gives true exactly twice and then false
  // again.
  EXPECT_TRUE(probe_one_byte(server)); // takes "a"
  EXPECT_TRUE(probe_one_byte(server)); // takes "b"
  EXPECT_FALSE(probe_one_byte(server));
  client.close();
  std::this_thread::sleep_for(50ms);
  // True therefore means a byte or the end of the stream; a caller cannot tell from it that data
  // came.
  EXPECT_TRUE(probe_one_byte(server)); // end of stream
}

} // namespace
} // namespace kestrum
