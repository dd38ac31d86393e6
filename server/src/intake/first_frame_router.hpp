#pragma once

// The first-frame router: every accepted OpenNap connection reads its first frame (or
// the raw encrypted-stream hello) within the login timeout, racing the listener's stop
// watch, and is handed to the intake its first bytes choose (connection_intakes.hpp).
//
// First bytes read, exactly (nothing beyond the first frame or the 5-byte hello prefix
// is taken from the socket, so every intake continues on an untouched stream):
//
//   hello     = "VQS1" "C"                      only while raw_hello_enabled holds true
//   be-920    = len:u16be 0x03 0x98 payload      type 920 written big-endian
//   frame     = len:u16le type:u16le payload     everything else; "VQS1" followed by
//                                                 another byte is an ordinary frame whose
//                                                 first payload byte is that byte
//
// Routes by message type, tested in this order:
//   9000            guild peer while a guild runtime exists, else a plain session
//   9200            the TLS capability offer
//   other > 8999    plain session
//   920             payload exactly "00": a legacy server link, which then sends its
//                   login frame with a big-endian header; any other payload:
//                   Rejected(MalformedLogin)
//   8000            server link login
//   anything else   plain session, with the first frame's raw bytes replayed
//
// A link login (the 8000, or the big-endian frame after 920 "00") must parse with
// parse_link_login (links/frames/link_login.hpp, CP932); one that does not ends with
// Rejected(MalformedLogin) and never reaches the link acceptor. An 8000 that parses meets
// the acceptor test: without a link acceptor it ends with WrongMessageType(8000). A 920
// "00" meets it first: without a link acceptor it ends at once with WrongMessageType(8000),
// before any login frame is read. Neither refusal writes a line.
//
// A refusal sends nothing: the stream is dropped, which closes it, and the close reason
// is returned. The first frame's bytes are added to received_bytes before any route
// test, so refused frames count too. A pending stop wins over data ready at the same
// moment.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "intake/connection_intakes.hpp"
#include "protocol/frames/frame.hpp"
#include "runtime/session_error.hpp"
#include "runtime/session_event.hpp"
#include "session/open_nap_listener_context.hpp"

namespace kestrum {

// What the connection task hands to the router.
struct AcceptedConnection {
  boost::asio::ip::tcp::socket stream;
  OpenNapListenerContext context;
  std::shared_ptr<ConnectionStopWatch> shutdown_watch;
  SessionEventSender session_events;
  std::shared_ptr<LinkAcceptor> link_acceptor;   // absent: links refused
  std::shared_ptr<GuildPeerIntake> guild_runtime; // absent: 9000 is a plain client
  // The socket's two ends as its setup read them; none: read them from the socket.
  std::optional<boost::asio::ip::tcp::endpoint> peer{};
  std::optional<boost::asio::ip::tcp::endpoint> local{};
};

// A first frame as received: the header and payload bytes, and the decoded frame.
struct FirstFrame {
  std::string raw_bytes;
  protocol::Frame frame;
};

// The raw encrypted-stream hello ("VQS1" 'C', consumed).
struct RawEncryptedHello {};

using FirstFrameRead = std::expected<std::variant<FirstFrame, RawEncryptedHello>, SessionError>;

// Reads exactly one first frame (grammar above). End of stream: PeerClosed; a header
// over `max_payload` or limits the frame decoder refuses: Rejected(Framing); any other
// read error: Io.
[[nodiscard]] boost::asio::awaitable<FirstFrameRead>
read_first_frame(boost::asio::ip::tcp::socket& stream, std::uint64_t max_payload,
                 std::uint64_t max_buffered_bytes, bool raw_hello_enabled);

// Reads exactly one frame whose header is a big-endian length and type. A length above
// `max_payload`: Rejected(Framing); any read failure, end of stream included: Io.
[[nodiscard]] boost::asio::awaitable<std::expected<protocol::Frame, SessionError>>
read_big_endian_frame(boost::asio::ip::tcp::socket& stream, std::uint64_t max_payload);

enum class FirstFrameRoute : std::uint8_t {
  PlainSession,
  TlsOffer,
  LegacyLink,
  ServerLink,
  GuildPeer,
  MalformedPreamble, // 920 without "00"
};

// The route table above; pure.
[[nodiscard]] FirstFrameRoute choose_first_frame_route(std::uint16_t message_type,
                                                       std::string_view payload,
                                                       bool guild_runtime_present) noexcept;

// Reads the first frame, routes the connection and runs the chosen intake to its end;
// the connection's close reason. The operation works on `connection` in place (it is
// not copied into the operation, which lives as long as the connection does): the
// caller keeps it alive until the operation ends.
[[nodiscard]] boost::asio::awaitable<SessionError>
route_accepted_connection(AcceptedConnection&& connection);

// The same route for a caller that lets `connection` go once a plain session is chosen:
// that route, which holds nothing of `connection` once made, is given back not started;
// any other route (which reads and writes `connection`) runs to its end here and is given
// back as a route that ends at once with its reason, as is a failed first-frame read.
[[nodiscard]] boost::asio::awaitable<boost::asio::awaitable<SessionError>>
choose_connection_route(AcceptedConnection& connection);

// Encodes `frame` under the context's max_payload and writes it whole to the raw stream,
// then adds its encoded length to sent_bytes. Encode failure: Rejected(Framing), nothing
// written; write failure (a write of zero bytes included): Io.
[[nodiscard]] boost::asio::awaitable<std::expected<void, SessionError>>
write_counted_frame(boost::asio::ip::tcp::socket& stream, const protocol::Frame& frame,
                    const OpenNapListenerContext& context);

} // namespace kestrum
