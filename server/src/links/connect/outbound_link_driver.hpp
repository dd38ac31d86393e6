#pragma once

// drive_server_link: one dial of a configured peer, from the TCP connection to the
// accepted login reply. It connects (raced against the step time limit), sends the link
// hello 920 "00" and the link login 8000 with big-endian headers, then reads the peer's
// answers one frame at a time: the TLS signal 8040 (and the move onto mutual TLS), the
// password challenge 8005 (answered with 8006), the refusal 0 and the login reply 8001.
// The established link stream leaves inside the outcome; the driver never runs the link.
//
// A change of the stop watch (or its sender going) ends the dial with Stopped in any
// step before the outcome: connecting, writing, awaiting a reply, the TLS handshake. The
// connection is closed and nothing is logged or published for the peer, so a server that
// shuts down never waits out a step time limit.
//
// Every step (the connection, each write, each read, the TLS handshake) gets the full
// step time limit; there is no overall limit. One challenge and one TLS move per
// attempt: a second challenge, or a TLS signal after either, ends the attempt.
//
// Lines written here: "KESTRUM_LINK_KEEPALIVE_DEGRADED error=", "KESTRUM_SERVER_LINK_REFUSED
// host= port= network_build= reason=", "KESTRUM_SERVER_LINK_REJECTED
// error_id=duplicate-console direction=outbound host= port=", the TLS rejections and
// "KESTRUM_SERVER_LINK_TLS_ESTABLISHED" (link_tls.hpp). Topology events go through
// `publish`. Parameters by value: the operation may outlive its caller's statement.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"
#include "links/connect/link_login_steps.hpp"
#include "links/connect/link_tls.hpp"
#include "links/frames/link_login.hpp"
#include "links/registry/link_registry.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {

class BlockingPool;

// The kinds of link topology events (link_status_notices.hpp), as the link connection
// code raises them; the values are fixed.
namespace link_topology_kind {
inline constexpr std::uint8_t Connecting = 0;
inline constexpr std::uint8_t ConnectFailed = 1;
inline constexpr std::uint8_t LoginAccepted = 2;
inline constexpr std::uint8_t LoginSent = 3;
inline constexpr std::uint8_t Refused = 4;
inline constexpr std::uint8_t NoReply = 5;
inline constexpr std::uint8_t UnsupportedNetworkBuild = 6;
inline constexpr std::uint8_t DirectLinkLimit = 7;
inline constexpr std::uint8_t NotConfigured = 8;
inline constexpr std::uint8_t LinkingDisabled = 9;
inline constexpr std::uint8_t InvalidServerHandle = 10;
inline constexpr std::uint8_t DuplicateConsole = 11;
inline constexpr std::uint8_t InboundDuplicateConsole = 12;
inline constexpr std::uint8_t ResolveMismatch = 13;
inline constexpr std::uint8_t PasswordMismatch = 14;
inline constexpr std::uint8_t InboundLinkEstablished = 15;
} // namespace link_topology_kind

using LinkTopologyPublisher = std::function<void(LinkTopologyEvent)>;

// The link TLS of this server: off (links stay plain and a peer's TLS signal is not
// read), or on, with the source of the local link certificate (empty: TLS is agreed but
// no certificate can be presented).
struct LinkTlsMode {
  bool enabled = false;
  LinkCertificateResolver certificates;
};

struct OutboundLinkTarget {
  std::chrono::steady_clock::duration time_limit{};
  BlockingPool* pool = nullptr; // runs the name resolution of the dial
  std::string dial_address;     // what is dialled
  std::string host;             // the peer as configured: logs, events, the TLS name
  std::uint16_t port = 0;
  LinkIdentity local;           // this server's side of the login
  // The host and port this server advertises: the login names them, and the peer finds
  // this server's entry by them.
  std::string local_host;
  std::uint16_t local_port = 0;
  // The registry whose server ids and console names the login announces; null: none.
  std::shared_ptr<SharedLinkRegistry> registry;
  std::optional<std::string> pin; // the peer's pinned certificate fingerprint
  LinkTlsMode tls;
  bool backup_exchange_enabled = false; // plain links are refused while it is on
  std::optional<WatchSubscription<bool>> stop; // none: never stopped
  SecretBytes password;
  std::size_t frame_limit = 0;
  bool network_build_19 = true;
  bool announce = true;
  LinkTopologyPublisher publish; // empty: events go nowhere
  std::uint64_t keepalive_idle_secs = 60;
  std::uint64_t keepalive_interval_secs = 10;
};

struct EstablishedOutboundLink {
  std::shared_ptr<LinkStream> stream;
  std::string host; // ASCII lower case
  LinkIdentity reply;
  std::uint16_t port = 0;
  bool tls = false;
};

enum class OutboundLinkResult : std::uint8_t { Established, Refused, NoReply, Stopped, Failed };

struct OutboundLinkOutcome {
  OutboundLinkResult result = OutboundLinkResult::Failed;
  // Refused: the peer's text, cleaned; NoReply: how far the login came, "before-password"
  // or "after-password" (this side had answered the peer's challenge).
  std::string reason;
  std::optional<EstablishedOutboundLink> link;   // Established only
};

[[nodiscard]] boost::asio::awaitable<OutboundLinkOutcome> drive_server_link(OutboundLinkTarget target);

} // namespace kestrum
