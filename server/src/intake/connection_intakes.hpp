#pragma once

// The intakes that take over a connection once the first-frame router has chosen its
// route: the plain client session, the TLS capability offer (first frame 9200), the
// encrypted framed stream (raw "VQS1" 'C' hello), an inbound server link (8000, or 920
// "00" with big-endian headers) and a guild peer (9000 while the guild runs).
//
// Each intake receives the connection whole (the stream moves in) and runs it to its
// end inside the connection's task; it returns the close reason (a guild peer returns
// nothing: the router reports PeerClosed for every guild connection). Intakes are shared
// by every connection and must be safe to call from any number of tasks at once.
//
// The real intakes are assembled in session_intakes.hpp; the link acceptor is
// server_link_intake.hpp and the guild's is guild_hello_intake.hpp, each absent (and its
// route taking the router's "absent" branch) while its runtime does not run.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/watch_value.hpp"
#include "protocol/frames/frame.hpp"
#include "runtime/session_error.hpp"
#include "runtime/session_event.hpp"
#include "session/open_nap_listener_context.hpp"

namespace kestrum {

// The watch a connection races its waits against: any change (or the watch going away)
// means the connection must end.
using ConnectionStopWatch = WatchValue<bool>;

// A plain client session: the stream, its context, the first frame's raw bytes for the
// session to consume before reading the socket (empty: nothing to replay), the peer and
// local addresses, the stop watch and the listener's session-event sender.
struct ClientSessionStart {
  boost::asio::ip::tcp::socket stream;
  OpenNapListenerContext context;
  std::string replay;
  boost::asio::ip::tcp::endpoint peer;
  std::optional<boost::asio::ip::tcp::endpoint> local;
  std::shared_ptr<ConnectionStopWatch> shutdown_watch;
  SessionEventSender session_events;
};

// A connection that opened with the 9200 capability offer.
struct TlsOfferStart {
  boost::asio::ip::tcp::socket stream;
  OpenNapListenerContext context;
  protocol::Frame offer;
  std::shared_ptr<ConnectionStopWatch> shutdown_watch;
  SessionEventSender session_events;
};

// A connection that opened with the raw encrypted-stream hello; the 5 hello-prefix
// bytes are consumed, the rest of the handshake is still on the stream.
struct EncryptedStreamStart {
  boost::asio::ip::tcp::socket stream;
  OpenNapListenerContext context;
  boost::asio::ip::tcp::endpoint peer;
  std::optional<boost::asio::ip::tcp::endpoint> local;
  std::shared_ptr<ConnectionStopWatch> shutdown_watch;
  SessionEventSender session_events;
};

// An inbound server link whose login frame has passed the router's check.
struct LinkLoginStart {
  boost::asio::ip::tcp::socket stream;
  SettingsDuration login_timeout;
  protocol::Frame login;
  std::shared_ptr<ConnectionStopWatch> shutdown_watch;
  bool big_endian_headers = false;
};

// A guild peer's hello, received exactly.
struct GuildHelloStart {
  boost::asio::ip::tcp::socket stream;
  protocol::Frame hello;
};

class ClientSessionIntake {
public:
  virtual ~ClientSessionIntake() = default;
  // The session's run, called and awaited at once; the router keeps no copy of the
  // intake meanwhile: the start's context holds the intakes for as long as it lives.
  virtual boost::asio::awaitable<SessionError> serve_open_nap_session(ClientSessionStart start) = 0;
};

class TlsOfferIntake {
public:
  virtual ~TlsOfferIntake() = default;
  virtual boost::asio::awaitable<SessionError> open_nap_tls_handshake(TlsOfferStart start) = 0;
};

class EncryptedStreamIntake {
public:
  virtual ~EncryptedStreamIntake() = default;
  virtual boost::asio::awaitable<SessionError> serve_encrypted_stream(EncryptedStreamStart start) = 0;
};

// The server-link service as the router sees it.
class LinkAcceptor {
public:
  virtual ~LinkAcceptor() = default;
  virtual boost::asio::awaitable<SessionError> accept_server_link(LinkLoginStart start) = 0;
};

// The guild runtime as the router sees it.
class GuildPeerIntake {
public:
  virtual ~GuildPeerIntake() = default;
  virtual boost::asio::awaitable<void> accept_guild_peer(GuildHelloStart start) = 0;
};

struct ConnectionIntakes {
  std::shared_ptr<ClientSessionIntake> client_sessions;
  std::shared_ptr<TlsOfferIntake> tls_offers;
  std::shared_ptr<EncryptedStreamIntake> encrypted_streams;
};

} // namespace kestrum
