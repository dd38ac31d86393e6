#pragma once

// The intake of a connection that opened with the extension capability offer (9200): it
// answers the offer and, when the client then asks for TLS (9210) and a certificate is
// available, upgrades the same connection to TLS before any login; in every other case
// the connection goes on as a plain client session.
//
// The exchange on the raw socket, before any session exists:
//   client 9200 offer        server 9201 accepted codes / 9202 "1"   (xkp_negotiation.hpp)
//   TLS agreed: client 9210 (empty)   server 9211 (empty), then the TLS handshake
//                                     or 9212 "1" when no certificate is available now
//
// TLS is offered when the listener context holds a TLS runtime that is enabled and has a
// certificate at this second; the certificate is looked up again when 9210 arrives, and
// that second look decides. Another frame in place of 9210 is replayed as the plain
// session's first frame. The login deadline is fixed when the intake starts (now plus
// the login timeout) and bounds every wait here, the handshake included; the session
// gets the same deadline. The session starts with the agreed flags and may not
// negotiate again.
//
// Close reasons of its own: Io (no peer address), Rejected(MalformedLogin) (an
// undecodable offer; nothing is answered), Rejected(Framing) (9210 with a payload, any
// byte already sent after 9210, a failed handshake), LoginTimeout and Shutdown (while
// waiting for the frame after the answer, or during the handshake). A failed handshake
// writes one "KESTRUM_OPEN_NAP_TLS_HANDSHAKE_FAILED ip=<peer ip> error=<TLS error>" line.
// Otherwise the reason the answer's send or the session gives. Frames read here are added
// to received_bytes, frames written to sent_bytes.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "intake/connection_intakes.hpp"
#include "session/open_nap_session.hpp"

namespace kestrum {

// What runs the session once its transport is settled; run_session_connection unless a
// test watches the hand-over.
using SessionRunner = std::function<boost::asio::awaitable<SessionError>(SessionStart)>;

[[nodiscard]] std::shared_ptr<TlsOfferIntake>
make_tls_offer_intake(SessionServicesHandles services, SessionRunner run_session = {});

// Whether a peer counts as an IPv4 client: an IPv4 address, or an IPv6 address of the
// IPv4-mapped form ::ffff:a.b.c.d.
[[nodiscard]] bool is_ipv4_client(const boost::asio::ip::address& address) noexcept;

// Tries to read one byte without waiting: false only when the read would block (the
// peer is connected and has sent nothing more); true when a byte was read (it is
// consumed), at the end of the stream, or on an error. Leaves the socket non-blocking.
[[nodiscard]] bool probe_one_byte(boost::asio::ip::tcp::socket& socket);

} // namespace kestrum
