/*
 * Takes in what a peer says about the servers behind it: publications, aliases and departures.
 * While a sync runs, publications and aliases are collected in SyncPublications and no live state
 * is touched. Afterwards each change is made under the desk's change lock, first in the
 * publication table and then in the routes, the sink and the operators' notices. The origin of a
 * message and the generation of the link decide which servers a peer may speak for.
 */
#include "links/inbound/server_topology_messages.hpp"

#include <algorithm>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/utf8.hpp"
#include "links/admission/link_activation.hpp"
#include "links/link_event_sinks.hpp"
#include "links/link_text_formatting.hpp"
#include "links/store/linked_server_repository.hpp"
#include "links/sync/link_sink_error.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// Topology event kinds (link_status_notices.hpp).
constexpr std::uint8_t kTopologyLinkedThrough = 16;   // text 243
constexpr std::uint8_t kTopologyInvalidParent = 17;   // text 244
constexpr std::uint8_t kTopologyDuplicateHandle = 18; // text 245

// Takes the registry lock itself, for callers that hold none; code that already has the registry
// locked publishes on it directly.
void publish_topology(ServerLinkRuntime& runtime, LinkTopologyEvent event) {
  runtime.registry().lock()->publish_link_topology_event(event);
}

// Why a live publication was refused, looked at after relay_server_publication said no.
enum class PublicationRefusal : std::uint8_t {
  PeerUnknown,
  UnknownParent,
  DuplicateHandle,
  NotApplied
};

// Only explains a refusal and changes nothing. The peer is looked up first, because without a
// primary server for this generation the link itself is no longer current and the other answers
// would not matter.
PublicationRefusal classify_publication(ServerLinkRuntime& runtime, const InboundLinkContext& link,
                                        const ServerPublication& publication) {
  return runtime.with_publications([&](ServerPublicationTable& table) {
    const ServerPublication* peer = table.primary_of(link.server_name, link.generation);
    if (peer == nullptr) {
      return PublicationRefusal::PeerUnknown;
    }
    switch (table.check_further_publication(link.server_name, publication)) {
    case kPublicationUnknownParent:
      return PublicationRefusal::UnknownParent;
    case kPublicationDuplicateId:
      return PublicationRefusal::DuplicateHandle;
    default:
      return PublicationRefusal::NotApplied;
    }
  });
}

// The server is recorded behind the link: its route, its name for local state, and the
// operators' notice naming the server it hangs under.
void record_live_publication(ServerLinkRuntime& runtime, const InboundLinkContext& link,
                             const ServerPublication& publication) {
  // The parent's host is copied out of the table, so the table access is over before the registry
  // is locked.
  const std::optional<std::string> parent_host =
      runtime.with_publications([&](ServerPublicationTable& table) -> std::optional<std::string> {
        const ServerPublication* parent = table.find_server_id(publication.parent_id);
        return parent == nullptr ? std::nullopt : std::optional<std::string>(parent->host);
      });
  {
    auto guard = runtime.registry().lock();
    if (!route_linked_server(*guard, link.server_name, publication, parent_host)) {
      // A route or name that cannot be recorded is logged and no more: the publication has already
      // been relayed, so it is not taken back.
      DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED live-server-route").emit();
    }
  }
  if (const std::shared_ptr<LinkInboundSink>& sink = runtime.inbound()) {
    auto recorded =
        sink->record_route(publication.server_id, static_cast<std::int64_t>(link.generation),
                           publication.host, publication.alias);
    if (!recorded) {
      DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED live-server-name-" +
                     std::string(error_text(recorded.error())))
          .emit();
    }
  }
}

// Tries to relay the publication first and looks for the reason only after a refusal. An unknown
// peer ends the link, an unknown parent is reported and still forwarded, a duplicate or unapplied
// one is dropped.
InboundVerdict apply_live_publication(const InboundLinkContext& link,
                                      const ServerPublication& publication, std::int32_t origin) {
  ServerLinkRuntime& runtime = link.desk->runtime();
  // The link's own server and this one are never published behind the link.
  const bool own_handle = publication.server_id == runtime.own_server_id().value_or(0) ||
                          runtime.with_publications([&](ServerPublicationTable& table) {
                            const ServerPublication* peer =
                                table.primary_of(link.server_name, link.generation);
                            return peer != nullptr && peer->server_id == publication.server_id;
                          });
  // The handle test comes first, so a publication that claims one of the two reserved handles is
  // never relayed.
  if (!own_handle &&
      relay_server_publication(runtime, link.server_name, link.generation, publication, origin)) {
    record_live_publication(runtime, link, publication);
    return InboundVerdict::Forward;
  }
  // A reserved handle is reported as a duplicate without asking the table.
  const PublicationRefusal refusal = own_handle ? PublicationRefusal::DuplicateHandle
                                                : classify_publication(runtime, link, publication);
  LinkTopologyEvent event;
  event.host = publication.host;
  switch (refusal) {
  case PublicationRefusal::PeerUnknown:
    return InboundVerdict::EndLink;
  case PublicationRefusal::UnknownParent:
    log_link_sync_discarded(wire(MessageType::LinkServerPublication), "unknown-parent-handle");
    event.kind = kTopologyInvalidParent;
    event.parent_id = publication.parent_id;
    publish_topology(runtime, std::move(event));
    return InboundVerdict::Forward;
  case PublicationRefusal::DuplicateHandle:
    event.kind = kTopologyDuplicateHandle;
    publish_topology(runtime, std::move(event));
    log_link_frame_discarded(wire(MessageType::LinkServerPublication), "8011-duplicate-handle");
    return InboundVerdict::Drop;
  case PublicationRefusal::NotApplied:
    break;
  }
  log_link_frame_discarded(wire(MessageType::LinkServerPublication), "8011-not-applied");
  return InboundVerdict::Drop;
}

} // namespace

// The registry must already be locked by the caller. Both notices go out whatever the route insert
// answers; the result tells only whether the route was added. Without a parent host the notice
// naming the parent is left out.
bool route_linked_server(LinkRegistry& registry, const std::string& server_name,
                         const ServerPublication& publication,
                         const std::optional<std::string>& parent_host) {
  const bool routed =
      registry.topology().add_remote_server(server_name, publication.server_id, publication.host);
  registry.publish_link_event_notice(publication.host, LinkEvent{3});
  if (parent_host) {
    LinkTopologyEvent event;
    event.kind = kTopologyLinkedThrough;
    event.host = publication.host;
    event.parent_host = *parent_host;
    registry.publish_link_topology_event(event);
  }
  return routed;
}

// The handle set starts with the peer and this server, so the first publication can name the peer
// as its parent, and neither of the two handles can be published again.
SyncPublications::SyncPublications(std::int32_t peer_id, std::int32_t local_id,
                                   std::string peer_host)
    : handles_{peer_id, local_id}, peer_host_(std::move(peer_host)), peer_id_(peer_id) {}

// Accepts a tree in parent-first order. With peer 5 and local 1, server 7 under 5 is taken, then 9
// under 7; a second 7 is refused, and so is 12 under an unseen 30.
InboundVerdict SyncPublications::take_publication(ServerPublication publication, std::string key) {
  // Only before any other section; parent first, each handle once; the insert is the
  // last test.
  if (closed_ || !handles_.contains(publication.parent_id) ||
      !handles_.insert(publication.server_id).second) {
    log_link_frame_discarded(wire(MessageType::LinkServerPublication),
                             "8011-out-of-order-or-handle");
    return InboundVerdict::Drop;
  }
  // Remembers which server an alias that follows directly may name. This has to happen before the
  // publication is moved into the list.
  last_.emplace(publication.server_id, publication.host);
  // Keys and publications grow together, so the same index in both lists means the same server.
  keys_.push_back(std::move(key));
  publications_.push_back(std::move(publication));
  return InboundVerdict::Forward;
}

// An alias belongs to the publication just before it, or to the peer itself when no publication is
// waiting for one. Host names are compared without regard to ASCII case.
InboundVerdict SyncPublications::take_alias(const ServerAlias& alias, std::int32_t origin) {
  // Reading the last publication also clears it, so each one can be followed by a single alias;
  // even an alias that does not match uses it up.
  const std::optional<std::pair<std::int32_t, std::string>> last =
      std::exchange(last_, std::nullopt);
  if (!last) {
    // With nothing pending only the peer's own alias fits: it must come from the peer's handle and
    // name the peer's host, which must be known.
    if (origin == peer_id_ && !peer_host_.empty() &&
        encoding::ascii_iequals(alias.server_name, peer_host_)) {
      peer_alias_ = alias.text;
      peer_alias_flag_ = alias.flag;
      return InboundVerdict::Forward;
    }
  } else if (encoding::ascii_iequals(alias.server_name, last->second)) {
    const auto found = std::ranges::find(publications_, last->first, &ServerPublication::server_id);
    if (found != publications_.end()) {
      found->alias = alias.text;
      found->alias_flag = alias.flag;
      return InboundVerdict::Forward;
    }
  }
  log_link_frame_discarded(wire(MessageType::LinkServerAlias), "8029-server-mismatch");
  return InboundVerdict::Drop;
}

// A null sync means the link is live. In both phases the endpoint text must be obtainable, though
// only the sync keeps it; the envelope is required only of a live publication.
asio::awaitable<InboundVerdict> handle_server_publication(InboundLinkContext link,
                                                          SyncPublications* sync,
                                                          InboundLinkMessage message) {
  std::optional<ServerPublication> publication =
      decode_server_publication(message.frame, true, link.extension());
  std::optional<std::string> key =
      publication ? link_endpoint_text(publication->host, publication->port) : std::nullopt;
  if (!key) {
    log_link_frame_discarded(wire(MessageType::LinkServerPublication), "8011-unreadable");
    co_return InboundVerdict::Drop;
  }
  if (sync != nullptr) {
    co_return sync->take_publication(std::move(*publication), std::move(*key));
  }
  if (!message.via_broadcast) {
    log_link_frame_discarded(wire(MessageType::LinkServerPublication), "8011-not-broadcast");
    co_return InboundVerdict::Drop;
  }
  // Held until the return, so relaying the publication and recording its route form one step
  // towards other holders of the change lock.
  const std::optional<SemaphorePermit> change = co_await link.desk->change_lock().acquire();
  if (!change) {
    co_return InboundVerdict::Drop;
  }
  co_return apply_live_publication(link, *publication, message.origin);
}

// Unlike a publication, an alias must come enveloped during the sync as well, because the
// envelope's origin tells whose alias it is.
asio::awaitable<InboundVerdict> handle_server_alias(InboundLinkContext link, SyncPublications* sync,
                                                    InboundLinkMessage message) {
  const std::optional<ServerAlias> alias = decode_link_server_alias(message.frame, true);
  if (!alias) {
    log_link_frame_discarded(wire(MessageType::LinkServerAlias), "8029-unreadable");
    co_return InboundVerdict::Drop;
  }
  if (!message.via_broadcast) {
    log_link_frame_discarded(wire(MessageType::LinkServerAlias), "8029-not-broadcast");
    co_return InboundVerdict::Drop;
  }
  if (sync != nullptr) {
    co_return sync->take_alias(*alias, message.origin);
  }
  // The permit is held to the end of the coroutine, across the store write too, so a second alias
  // waiting for this lock cannot reach the store first.
  const std::optional<SemaphorePermit> change = co_await link.desk->change_lock().acquire();
  if (!change) {
    co_return InboundVerdict::Drop;
  }
  ServerLinkRuntime& runtime = link.desk->runtime();
  const std::shared_ptr<LinkInboundSink>& sink = runtime.inbound();
  // The host the alias is stored under is the one the origin is published under here, so
  // a peer can rename only a server it carries.
  enum class Step : std::uint8_t { UnknownHandle, NotApplied, Applied };
  std::string host;
  const Step step = runtime.with_publications([&](ServerPublicationTable& table) {
    // The origin must be a server of this link and generation; the name written in the alias is
    // not used for the live change.
    if (!table.owns_server_id(link.server_name, link.generation, message.origin)) {
      return Step::UnknownHandle;
    }
    // The sink goes before the table, so when it refuses, the table keeps the old alias. With no
    // sink the table is updated alone.
    if (sink && !sink->set_route_alias(message.origin, static_cast<std::int64_t>(link.generation),
                                       alias->text)) {
      return Step::NotApplied;
    }
    (void)table.set_publication_alias(link.server_name, link.generation, message.origin,
                                      alias->text, alias->flag);
    if (const ServerPublication* server = table.find_server_id(message.origin)) {
      host = server->host;
    }
    return Step::Applied;
  });
  if (step == Step::UnknownHandle) {
    log_link_sync_discarded(wire(MessageType::LinkServerAlias), "unknown-handle");
    co_return InboundVerdict::Drop;
  }
  if (step == Step::NotApplied) {
    log_link_frame_discarded(wire(MessageType::LinkServerAlias), "8029-not-applied");
    co_return InboundVerdict::Drop;
  }
  // The host is empty when the table no longer finds the server, and then there is no key to store
  // the alias under.
  if (const std::shared_ptr<const LinkedServerRepository>& store = runtime.store();
      store && !host.empty()) {
    auto write = [store, host = std::move(host), text = alias->text] {
      store->write_alias(host, text);
    };
    // The pool is reached through the sink, so without a sink, or without its pool, the write runs
    // in place and blocks this coroutine.
    if (BlockingPool* pool = sink ? sink->handles().pool : nullptr) {
      co_await pool->run(std::move(write));
    } else {
      write();
    }
  }
  co_return InboundVerdict::Forward;
}

// The server that leaves is the origin of the envelope, so an unlink without an envelope names no
// server behind the peer and ends the link itself.
asio::awaitable<InboundVerdict> handle_server_unlink(InboundLinkContext link,
                                                     InboundLinkMessage message) {
  if (!message.via_broadcast) {
    co_return InboundVerdict::EndLink;
  }
  // The text is taken from the payload before the frame is moved into the departure, and control
  // characters become spaces.
  std::string text = encoding::control_characters_as_spaces(message.frame.payload.view());
  const RelayedDeparture result =
      co_await apply_relayed_departure(link.desk, std::move(text), message.origin, link.server_name,
                                       std::move(message.frame), link.generation, message.origin);
  switch (result) {
  case RelayedDeparture::Applied:
    co_return InboundVerdict::Forward;
  case RelayedDeparture::PeerHandle:
    co_return InboundVerdict::EndLink;
  case RelayedDeparture::Refused:
    break;
  }
  log_link_frame_discarded(wire(MessageType::LinkServerUnlink), "8027-unknown-origin");
  co_return InboundVerdict::Drop;
}

} // namespace kestrum
