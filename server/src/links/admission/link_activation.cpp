#include "links/admission/link_activation.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "core/ascii_space.hpp"
#include "links/admission/link_admission.hpp"
#include "protocol/links/link_envelope.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

namespace {

// The link's own server takes the event itself; each server that was reached through
// another one leaves with that one (event 6, naming the server it was reached through),
// told to the operators when the event that took it away is told for its own server.
void announce_departures(LinkRegistry& registry, const PublicationDepartures& departures,
                         const LinkEvent& event) {
  constexpr std::uint8_t kReachedThrough = 6;
  const bool told = event.kind == kReachedThrough ? event.flag
                                                  : event.kind != 1 && event.kind != 3;
  for (auto departure = departures.rbegin(); departure != departures.rend(); ++departure) {
    if (departure->parent_host) {
      registry.publish_link_event_notice(
          departure->host, LinkEvent{kReachedThrough, *departure->parent_host, told});
    } else {
      registry.publish_link_event_notice(departure->host, event);
    }
  }
}

// The retirement itself, under the link change lock the caller holds; never waits.
bool retire_now(ServerLinkRuntime& runtime, const LinkEvent& event, const std::string& name,
                std::uint64_t generation, std::optional<ReceivedDeparture> departure) {
  return runtime.with_publications([&](ServerPublicationTable& table) {
    const ServerPublication* server = table.primary_of(name, generation);
    if (server == nullptr) {
      return false;
    }
    LinkUserUpdate update;
    update.subject = server->server_id;
    if (departure) {
      update.frame = std::move(departure->frame);
      update.origin = departure->origin.value_or(server->server_id);
    } else {
      const std::optional<std::int32_t> own = runtime.own_server_id();
      if (!own || server->host.empty()) {
        return false;
      }
      update.frame = LinkFrame{wire(MessageType::LinkServerQuit),
                               protocol::SharedBytes::copy_of(server->host)};
      update.origin = *own;
    }
    ServerPublicationTable working = table;
    const PublicationDepartures departures = working.remove_server_host(name);

    LinkRegistryGuard guard = runtime.registry().lock();
    const std::array route{name};
    std::optional<UserRelayPlan> plan =
        relay_user_updates(working, *guard, route, std::span(&update, 1));
    if (!plan) {
      return false;
    }
    // A session the registry already closed (its outbox overflowed) has nothing left to
    // remove; the table and the other links still learn of the departure.
    std::vector<PreparedDisconnect> removals;
    if (const LinkSession* session = guard->session(name);
        session != nullptr && session->generation == generation &&
        session->state != LinkSessionState::Closed) {
      removals.push_back(PreparedDisconnect{name, generation});
    }
    if (!deliver_user_relay(*guard, std::move(*plan))) {
      return false;
    }
    table = std::move(working);
    announce_departures(*guard, departures, event);
    const std::uint64_t token = guard.token();
    // Checked above under this same hold, so it cannot refuse.
    (void)apply_server_removals(std::move(guard), token, removals);
    return true;
  });
}

struct DepartureStep {
  RelayedDeparture result = RelayedDeparture::Refused;
  bool retire = false;
  LinkEvent event;
  std::vector<std::int32_t> removed;
};

DepartureStep relayed_departure_now(ServerLinkRuntime& runtime, std::optional<std::string> text,
                                    std::optional<std::int32_t> origin, const std::string& name,
                                    const LinkFrame& frame, std::uint64_t generation,
                                    std::int32_t subject) {
  return runtime.with_publications([&](ServerPublicationTable& table) {
    DepartureStep step;
    const bool behind = table.owns_server_id(name, generation, subject);
    if (frame.is(MessageType::LinkServerQuit)) {
      if (!text || !behind) {
        return step;
      }
      step.event = LinkEvent{5, std::move(*text)};
    } else if (frame.is(MessageType::LinkServerUnlink)) {
      std::string shown;
      if (text && !is_c_space_only(*text)) {
        shown = std::move(*text);
      } else if (const ServerPublication* record = behind ? table.find_server_id(subject) : nullptr) {
        shown = record->second_text;
      }
      step.event = LinkEvent{2, std::move(shown)};
    } else {
      return step;
    }

    // Everything that may refuse is checked before the table changes, so it changes in
    // place: a departure costs the size of the subtree that leaves, not a copy of the
    // whole table under both locks.
    std::optional<SubtreeRemoval> removal = table.further_subtree(name, subject);
    LinkRegistryGuard guard = runtime.registry().lock();
    if (guard->topology().is_own_id_of(name, subject)) {
      step.result = RelayedDeparture::PeerHandle;
      step.retire = table.primary_of(name, generation) != nullptr &&
                    table.primary_of(name, generation)->server_id == subject;
      return step;
    }
    if (!removal) {
      return step;
    }
    const std::array route{name};
    const LinkUserUpdate update{frame, subject, origin.value_or(subject), std::nullopt};
    std::optional<PreparedUserRelay> prepared =
        prepare_user_relay(*guard, route, std::span(&update, 1));
    if (!prepared) {
      return step;
    }
    const auto through_link = [&](std::int32_t id) {
      const std::string* next = guard->topology().route_of(id);
      return next != nullptr && *next == name;
    };
    if (!through_link(subject) || !std::ranges::all_of(removal->server_ids, through_link)) {
      return step;
    }
    (void)table.remove_further_subtree(name, subject);
    UserRelayPlan plan = record_user_relay(table, std::move(*prepared), std::span(&update, 1));
    // Prepared under this same hold: the syncing links it names are still syncing.
    (void)deliver_user_relay(*guard, std::move(plan));
    // The servers that left are no longer reached through this link: a route kept
    // would refuse them when they link again elsewhere. The peer's own id never goes
    // this way, whatever the subtree names.
    for (const std::int32_t id : removal->server_ids) {
      (void)forget_announced_id(guard->topology(), name, id);
    }
    // The server the message names leaves for its own reason; those behind it with it.
    for (std::size_t i = 0; i < removal->server_ids.size(); ++i) {
      if (removal->server_ids[i] == subject) {
        removal->departures[i].parent_host.reset();
      }
    }
    announce_departures(*guard, removal->departures, step.event);
    step.result = RelayedDeparture::Applied;
    step.removed = std::move(removal->server_ids);
    return step;
  });
}

} // namespace

std::optional<PreparedUserRelay> prepare_user_relay(const LinkRegistry& registry,
                                                   std::span<const std::string> route,
                                                   std::span<const LinkUserUpdate> updates) {
  std::vector<std::string> syncing;
  for (const auto& [name, session] : registry.sessions()) {
    if (session.state == LinkSessionState::Syncing &&
        std::ranges::find(route, name) == route.end()) {
      syncing.push_back(name);
    }
  }
  std::vector<PendingTopologyItem> items;
  std::vector<LinkFrame> frames;
  items.reserve(updates.size());
  frames.reserve(updates.size());
  for (const LinkUserUpdate& update : updates) {
    // A publication the syncing links' caches could not encode is refused here, before
    // anything changed.
    if (update.publication && !encode_server_publication(*update.publication, true, true)) {
      return std::nullopt;
    }
    items.push_back(PendingTopologyItem{update.subject, update.origin, update.frame});
    frames.push_back(update.frame);
  }
  std::optional<PendingTopologyPreparation> pending =
      registry.prepare_pending_topology(syncing, items);
  if (!pending) {
    return std::nullopt;
  }
  std::optional<std::vector<SynchronizedDelivery>> direct =
      registry.prepare_synchronized_delivery(frames, route);
  if (!direct) {
    return std::nullopt;
  }
  // A synchronized link takes server changes only enveloped from their origin (its
  // receive side drops a direct 8004 or 8011 and ends the link on a direct 8027), so
  // each converted frame travels in an 8003 from the update's origin.
  for (SynchronizedDelivery& delivery : *direct) {
    if (delivery.frames.size() != updates.size()) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < updates.size(); ++i) {
      auto wrapped = protocol::encode_link_message_8003(updates[i].origin, delivery.frames[i],
                                                        registry.link_frame_limit());
      if (!wrapped) {
        return std::nullopt;
      }
      delivery.frames[i] = std::move(*wrapped);
    }
  }
  return PreparedUserRelay{UserRelayPlan{std::move(*pending), std::move(*direct)},
                           std::move(syncing)};
}

UserRelayPlan record_user_relay(ServerPublicationTable& view, PreparedUserRelay prepared,
                                std::span<const LinkUserUpdate> updates) {
  for (const LinkUserUpdate& update : updates) {
    if (update.publication) {
      (void)view.cache_publication_for_links(prepared.syncing, 0, *update.publication);
    } else {
      view.cache_frame_for_links(prepared.syncing, 0, update.subject, update.frame);
    }
  }
  return std::move(prepared.plan);
}

std::optional<UserRelayPlan> relay_user_updates(ServerPublicationTable& view,
                                                const LinkRegistry& registry,
                                                std::span<const std::string> route,
                                                std::span<const LinkUserUpdate> updates) {
  std::optional<PreparedUserRelay> prepared = prepare_user_relay(registry, route, updates);
  if (!prepared) {
    return std::nullopt;
  }
  // Every refusal is behind us: only now does the view change.
  return record_user_relay(view, std::move(*prepared), updates);
}

bool deliver_user_relay(LinkRegistry& registry, UserRelayPlan plan) {
  if (!registry.merge_pending_topology(std::move(plan.pending))) {
    return false;
  }
  for (SynchronizedDelivery& delivery : plan.direct) {
    for (LinkFrame& frame : delivery.frames) {
      registry.send_or_hold(delivery.server_name, delivery.generation, std::move(frame));
    }
  }
  return true;
}

bool activate_link(ServerLinkRuntime& runtime, const ServerPublication& peer,
                   const std::string& server_name, std::uint64_t generation, std::int32_t origin) {
  return runtime.with_publications([&](ServerPublicationTable& table) {
    ServerPublicationTable working = table;
    std::optional<PublicationDepartures> departures =
        working.install_link_publication(server_name, generation, peer);
    if (!departures) {
      return false;
    }
    LinkRegistryGuard guard = runtime.registry().lock();
    const LinkSession* session = guard->session(server_name);
    if (session == nullptr || session->generation != generation ||
        session->state != LinkSessionState::Handshaking) {
      return false;
    }
    std::optional<LinkFrame> frame = encode_server_publication(peer, true, true);
    if (!frame) {
      return false;
    }
    const std::array route{server_name};
    const LinkUserUpdate update{std::move(*frame), peer.server_id, origin, peer};
    std::optional<UserRelayPlan> plan =
        relay_user_updates(working, *guard, route, std::span(&update, 1));
    if (!plan) {
      return false;
    }
    // The link itself is off the route's plan, so moving it to syncing cannot change
    // what the plan was prepared against.
    if (!deliver_user_relay(*guard, std::move(*plan))) {
      return false;
    }
    if (!guard->begin_sync(server_name, generation)) {
      return false; // unreachable: checked above under this same hold
    }
    table = std::move(working);
    announce_departures(*guard, *departures, LinkEvent{3});
    return true;
  });
}

bool relay_server_publication(ServerLinkRuntime& runtime, const std::string& server_name,
                              std::uint64_t generation, const ServerPublication& publication,
                              std::int32_t origin) {
  return runtime.with_publications([&](ServerPublicationTable& table) {
    // Checked before anything changes: the table is changed in place, never copied.
    if (table.primary_of(server_name, generation) == nullptr ||
        table.check_further_publication(server_name, publication) != kPublicationAcceptable) {
      return false;
    }
    std::optional<LinkFrame> frame = encode_server_publication(publication, true, true);
    if (!frame) {
      return false;
    }
    LinkRegistryGuard guard = runtime.registry().lock();
    const std::array route{server_name};
    const LinkUserUpdate update{std::move(*frame), publication.server_id, origin, publication};
    std::optional<UserRelayPlan> plan = relay_user_updates(table, *guard, route, std::span(&update, 1));
    if (!plan) {
      return false;
    }
    // Under this same hold neither can refuse what was checked above.
    std::optional<PublicationDepartures> departures =
        table.add_further_publication(server_name, publication);
    (void)deliver_user_relay(*guard, std::move(*plan));
    if (departures) {
      announce_departures(*guard, *departures, LinkEvent{3});
    }
    return true;
  });
}

boost::asio::awaitable<bool> retire_link(std::shared_ptr<LinkAdmissionDesk> desk, LinkEvent event,
                                         std::string server_name, std::uint64_t generation,
                                         std::optional<ReceivedDeparture> departure) {
  std::optional<SemaphorePermit> change = co_await desk->change_lock().acquire();
  if (!change) {
    co_return false;
  }
  if (!retire_now(desk->runtime(), event, server_name, generation, std::move(departure))) {
    co_return false;
  }
  if (desk->hooks().drop_link_users) {
    co_await desk->hooks().drop_link_users(generation);
  }
  co_return true;
}

boost::asio::awaitable<RelayedDeparture>
apply_relayed_departure(std::shared_ptr<LinkAdmissionDesk> desk, std::optional<std::string> text,
                        std::optional<std::int32_t> origin, std::string server_name,
                        LinkFrame frame, std::uint64_t generation, std::int32_t subject) {
  std::optional<SemaphorePermit> change = co_await desk->change_lock().acquire();
  if (!change) {
    co_return RelayedDeparture::Refused;
  }
  DepartureStep step = relayed_departure_now(desk->runtime(), std::move(text), origin, server_name,
                                             frame, generation, subject);
  if (step.retire) {
    // The peer announced its own departure: the whole link goes, still under the change
    // lock so no other retirement interleaves.
    if (retire_now(desk->runtime(), step.event, server_name, generation,
                   ReceivedDeparture{std::move(frame), origin}) &&
        desk->hooks().drop_link_users) {
      co_await desk->hooks().drop_link_users(generation);
    }
    co_return RelayedDeparture::PeerHandle;
  }
  if (step.result == RelayedDeparture::Applied && desk->hooks().drop_offline_server) {
    for (const std::int32_t id : step.removed) {
      co_await desk->hooks().drop_offline_server(id, generation);
    }
  }
  co_return step.result;
}

} // namespace kestrum
