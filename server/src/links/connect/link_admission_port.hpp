#pragma once

// What the link connection code hands on once a peer has authenticated (dialled: its
// login reply accepted; accepted: its TLS and its password or address checked, its
// inbound reservation made): the admission of the peer into the link registry, the
// initial sync, activation, the running link and its retirement live behind this port.
//
// The port takes its peer by value: the link runs as long as the connection task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"
#include "links/frames/link_dialect.hpp"
#include "links/frames/link_frame_io.hpp"
#include "persistence/links/linked_server_values.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

// How a link connection ended, as the acceptor reports it to the router: the values
// are fixed.
namespace link_outcome {
inline constexpr std::uint16_t Closed = 1;        // ended before admission
inline constexpr std::uint16_t NotAdmitted = 4;   // admission or activation refused
inline constexpr std::uint16_t Shutdown = 5;      // the server's shutdown ended it
inline constexpr std::uint16_t StepFailed = 17;   // a step between admission and activation
} // namespace link_outcome

struct AuthenticatedLinkPeer {
  std::shared_ptr<LinkStream> stream;
  bool inbound = false;
  std::string server_name; // the registry key: the stored host name
  std::string host;        // the peer as logged
  std::uint16_t port = 0;
  std::uint64_t generation = 0;
  std::int32_t peer_server_id = 0;
  std::string peer_console_name;
  std::string peer_software;
  std::string peer_label; // the name the peer gives itself in its login or reply
  std::vector<std::int32_t> announced_ids;   // accepted links: the login's server ids
  std::vector<std::string> console_names;    // accepted links: the login's console names
  LinkDialect dialect = LinkDialect::RozuzUdo23;
  bool tls = false;
  bool big_endian = true;
  LinkCompressionMode compression = LinkCompressionMode::Auto;
  std::size_t frame_limit = 0;
  std::chrono::steady_clock::duration time_limit{};
  // Accepted links: the encoded login reply (8001, or the bundle carrying it), written
  // once the peer is registered.
  std::optional<protocol::SharedBytes> login_reply;
  std::optional<WatchSubscription<bool>> stop; // none: only the peer ends the link
};

// Runs an authenticated link to its end; the outcome (link_outcome, or 2 for a link
// that ran and ended on its own).
using LinkAdmissionPort =
    std::function<boost::asio::awaitable<std::uint16_t>(AuthenticatedLinkPeer)>;

} // namespace kestrum
