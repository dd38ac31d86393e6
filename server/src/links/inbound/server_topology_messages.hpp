#pragma once

// What a link's peer reports about the shape of the network: server publications (8011:
// a server, its handle and its parent's), server aliases (8029) and server unlinks
// (8027: a server and everything behind it leave).
//
// During the peer's initial sync nothing shared changes: the publications are collected
// in SyncPublications (parent first, each handle once, never the peer's or this server's
// handle) for the sync completion to apply, and an alias may only refine the publication
// just before it, or the peer itself when none precedes it. After the sync they must
// come enveloped (8003) and apply at once:
//   8011  relay_server_publication records the server behind the link and passes it on;
//         then its route is recorded (topology and the sink's record_route) and the
//         operators hear "Server <host> linked thru <parent>.". A parent not behind this
//         link is refused (SYNC_DISCARDED unknown-parent-handle and text 244) but still
//         passed on; a handle known already is refused (text 245); a link whose own
//         server has no publication is ended.
//   8029  under the link change lock: the alias of the envelope's origin, if that
//         server lies behind this link, in the table and the sink's set_route_alias;
//         only then stored in the linked-server list (so no peer can rename a server it
//         does not carry).
//   8027  apply_relayed_departure for the envelope's origin, its text with control
//         characters replaced by spaces; the peer's own unlink ends the link.
// Refusals are FRAME_DISCARDED lines "<type>-<outcome>" and change nothing.
//
// Parameters by value: the handlers are awaited by the receive loop one at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "links/frames/server_publication.hpp"
#include "links/inbound/inbound_message.hpp"
#include "links/registry/link_registry.hpp"

namespace kestrum {

// The peer's publications during its initial sync, in arrival order.
class SyncPublications {
public:
  // `peer_host`: the host the peer itself is published under (empty when it is not).
  SyncPublications(std::int32_t peer_id, std::int32_t local_id, std::string peer_host);

  // An 8011 of the sync, already decoded.
  InboundVerdict take_publication(ServerPublication publication, std::string key);
  // An enveloped 8029 of the sync from `origin`.
  InboundVerdict take_alias(const ServerAlias& alias, std::int32_t origin);
  // Any message but 8011 and 8029: an alias after it refines nothing.
  void other_message() noexcept { last_.reset(); }
  // A later section of the sync began: publications are out of order from now on.
  void close() noexcept { closed_ = true; }
  // The handles of the sync so far: the peer's, this server's and those published.
  [[nodiscard]] bool knows_handle(std::int32_t handle) const { return handles_.contains(handle); }

  [[nodiscard]] const std::vector<ServerPublication>& publications() const noexcept {
    return publications_;
  }
  [[nodiscard]] const std::vector<std::string>& keys() const noexcept { return keys_; }
  [[nodiscard]] const std::string& peer_alias() const noexcept { return peer_alias_; }
  [[nodiscard]] bool peer_alias_flag() const noexcept { return peer_alias_flag_; }

private:
  std::set<std::int32_t> handles_;
  std::vector<std::string> keys_;
  std::vector<ServerPublication> publications_; // in handle order of arrival
  std::optional<std::pair<std::int32_t, std::string>> last_;
  std::string peer_host_;
  std::int32_t peer_id_ = 0;
  std::string peer_alias_;
  bool peer_alias_flag_ = false;
  bool closed_ = false;
};

// A server known behind the link of `server_name` from now on: its route in the
// topology (false when the route could not be added), link event 3, and, with its
// parent's host, the operators' "Server <host> linked thru <parent>." notice.
bool route_linked_server(LinkRegistry& registry, const std::string& server_name,
                         const ServerPublication& publication,
                         const std::optional<std::string>& parent_host);

// `sync` is the peer's sync while it runs, null after it; the receive loop awaits each
// call before its next message.
[[nodiscard]] boost::asio::awaitable<InboundVerdict>
handle_server_publication(InboundLinkContext link, SyncPublications* sync,
                          InboundLinkMessage message);
[[nodiscard]] boost::asio::awaitable<InboundVerdict>
handle_server_alias(InboundLinkContext link, SyncPublications* sync,
                    InboundLinkMessage message);
[[nodiscard]] boost::asio::awaitable<InboundVerdict>
handle_server_unlink(InboundLinkContext link, InboundLinkMessage message);

} // namespace kestrum
