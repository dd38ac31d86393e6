#pragma once

// accept_server_link: an accepted connection whose first frame is a link login. Before
// any authentication it decides whether the peer may link at all (its network build,
// its server id, its console names, whether it is a configured linked server, the
// direct-link limit, name conflicts with the linked network), refusing with a type-0
// text where the peer can read one; then it settles TLS (plain, or mutual TLS with the
// peer's certificate checked against its pin), authenticates the peer by its password
// (the challenge) or by resolving its name, reserves the name (the crossed-dial
// tie-break runs only now, so a peer that merely knows a configured name cannot take
// out this server's own dial) and hands the peer to the admission port.
// The login reply (8001) goes inside a compressed bundle (8016) when the peer's entry
// asks for the most compression and the link has big-endian headers.
//
// Lines: "KESTRUM_SERVER_LINK_REJECTED error_id=unsupported-network-build|duplicate-console|
// max-direct-links|resolve-mismatch ...", "KESTRUM_SERVER_LINK_DEGRADED
// error_id=max-direct-links-unavailable", the dialect line, the TLS rejections and the
// TLS line (link_tls.hpp). Refusals and failed authentications publish their topology
// event. Parameters by value: the acceptance is the connection's own task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/watch_value.hpp"
#include "links/connect/link_admission_port.hpp"
#include "links/connect/outbound_link_driver.hpp"
#include "links/store/link_password_source.hpp"
#include "links/store/link_peer_directory.hpp"
#include "protocol/frames/frame.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

class BlockingPool;

// What the acceptance needs of the link runtime.
struct InboundLinkServices {
  std::shared_ptr<SharedLinkRegistry> registry;
  std::optional<LinkIdentity> local; // none: no link login is accepted
  LinkConsoleName console_name;      // read at each login; empty: local's own
  std::shared_ptr<const LinkPeerDirectory> peers;
  std::shared_ptr<const LinkPasswordSource> passwords;
  LinkTlsMode tls;
  // Whether the backup-storage exchange is on now (plain links are then refused);
  // empty: never.
  std::function<bool()> backup_exchange_enabled;
  BlockingPool* pool = nullptr; // directory, password and settings reads, name resolution
  // The direct-link limit; empty: no limit is read. Blocking, run on the pool; none
  // (the outer optional) when the settings cannot be read.
  std::function<std::optional<std::optional<std::uint32_t>>()> max_direct_links;
  LinkRandomSource random; // challenges; empty: password authentication fails
  // The addresses of a name; empty: resolve_peer_addresses on the pool.
  std::function<boost::asio::awaitable<std::vector<boost::asio::ip::address>>(std::string)> resolve;
  ProtocolLanguage language = ProtocolLanguage::English;
  std::function<std::uint64_t()> next_generation;
  LinkTopologyPublisher publish;
  LinkAdmissionPort admit; // empty: an authenticated peer is refused, its reservation dropped
};

struct InboundLinkStart {
  boost::asio::ip::tcp::socket socket;
  protocol::Frame login;
  std::chrono::steady_clock::duration time_limit{};
  bool big_endian_headers = false;
  std::shared_ptr<WatchValue<bool>> shutdown; // null: never shutting down
};

// The outcome for the router: link_outcome's codes, or the running link's.
[[nodiscard]] boost::asio::awaitable<std::uint16_t>
accept_server_link(std::shared_ptr<const InboundLinkServices> services, InboundLinkStart start);

// The dialect of a link: build 19 is Kestrum over a TLS signal (or stream), RozuzUdo24
// without; build 18 is Vantrel for a peer whose software text begins with "vantrel"
// (ASCII case ignored), else RozuzUdo23.
[[nodiscard]] LinkDialect select_link_dialect(bool network_build_19, bool tls,
                                              std::string_view software) noexcept;

// True when `peer` (IPv4-mapped addresses count as IPv4) is among `resolved`.
[[nodiscard]] bool peer_address_resolved(const boost::asio::ip::address& peer,
                                         const std::vector<boost::asio::ip::address>& resolved);

} // namespace kestrum
