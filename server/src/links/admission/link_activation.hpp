#pragma once

// Making an admitted link part of the network and taking it out again, and the relay of
// the topology changes other links report.
//
// Every step works on a copy of the publication table and prepares everything it sends
// (pending items for syncing links, frames for synchronized ones) before it changes
// anything; only when every check passed does it merge the pending items, put the copy
// in place, tell the operators' notices and queue the frames. A refused step leaves the
// table, the registry and local state as they were and reports only through its result.
//
// Locks, always in this order: the desk's link change lock (retirements and relayed
// departures; activation runs under the one its caller took for the whole login), the
// publication table's, the registry's. The sink calls of the desk's hooks run after the
// table and registry locks are released.
//
// Relays reach syncing links as pending items, one per subject id (a later update of the
// same subject replaces the earlier one), enveloped in 8003 with the origin id; they
// reach synchronized links at once, in each link's dialect, enveloped the same way. The
// link the change came from is never sent it back.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "links/admission/link_admission_desk.hpp"
#include "links/frames/link_frame.hpp"
#include "links/frames/server_publication.hpp"
#include "links/registry/link_registry.hpp"
#include "links/registry/link_status_notices.hpp"
#include "links/registry/server_publication_table.hpp"

namespace kestrum {

// One change to relay: an 8011 publication (with its record), or an 8004 / 8027 frame.
struct LinkUserUpdate {
  LinkFrame frame; // in the Kestrum form; cut per dialect when relayed
  std::int32_t subject = 0;
  std::int32_t origin = 0;
  std::optional<ServerPublication> publication; // set for an 8011
};

struct UserRelayPlan {
  PendingTopologyPreparation pending;          // for the syncing links
  std::vector<SynchronizedDelivery> direct;    // for the synchronized links
};

// Prepares what every link off `route` must be sent of `updates` and, once nothing can
// refuse any more, records them in `view` for every syncing link. None, `view` unchanged,
// when a publication cannot be encoded, a frame is of another type than 8004, 8011 or
// 8027, or an envelope does not fit the registry's frame limit.
// The two halves of relay_user_updates, for a caller that must check more between the
// last refusal and the first change: prepare_user_relay refuses (the same cases) without
// changing anything; record_user_relay records the updates in `view` for the syncing
// links it names and gives the plan to deliver, under the same registry hold.
struct PreparedUserRelay {
  UserRelayPlan plan;
  std::vector<std::string> syncing;
};
[[nodiscard]] std::optional<PreparedUserRelay>
prepare_user_relay(const LinkRegistry& registry, std::span<const std::string> route,
                   std::span<const LinkUserUpdate> updates);
[[nodiscard]] UserRelayPlan record_user_relay(ServerPublicationTable& view,
                                              PreparedUserRelay prepared,
                                              std::span<const LinkUserUpdate> updates);
[[nodiscard]] std::optional<UserRelayPlan> relay_user_updates(ServerPublicationTable& view,
                                                              const LinkRegistry& registry,
                                                              std::span<const std::string> route,
                                                              std::span<const LinkUserUpdate> updates);

// Queues a prepared plan: merges the pending items (false, nothing changed, when a
// syncing link went away since) and sends the direct frames. Under the registry lock.
bool deliver_user_relay(LinkRegistry& registry, UserRelayPlan plan);

// Attaches the claimed (handshaking) link `server_name` of `generation` with its peer's
// publication, moves it to syncing and relays the publication (from `origin`) to the
// other links; the operators hear of every server the attachment replaced. False,
// nothing changed, when the peer's id is another server's, the session is not this
// generation's or not handshaking, or the relay is refused. Never waits.
bool activate_link(ServerLinkRuntime& runtime, const ServerPublication& peer,
                   const std::string& server_name, std::uint64_t generation, std::int32_t origin);

// An 8011 that the link `server_name` of `generation` relayed about a server behind it:
// the server is recorded behind the link (a directly linked server with its id leaves
// first, announced to the operators) and the publication goes on to the other links, from
// `origin`. False, nothing changed, when the link's server is not this generation's, the
// parent is unknown, the id is known behind a link already, or the relay is refused.
// Every check runs before the table changes, so the table (it holds the whole network)
// is never copied. Never waits.
bool relay_server_publication(ServerLinkRuntime& runtime, const std::string& server_name,
                              std::uint64_t generation, const ServerPublication& publication,
                              std::int32_t origin);

// A departure frame a caller already has: the peer's own 8004 or 8027 as received.
struct ReceivedDeparture {
  LinkFrame frame;
  std::optional<std::int32_t> origin;
};

// Takes the link `server_name` of `generation` out: its server and everything behind it
// leave the table, an 8004 naming it (or the given departure) goes to the other links,
// its session is closed and its routes forgotten, `event` is raised for every server that
// left, then the link's users are dropped. False when the server is not attached by this
// generation, no departure can be built (no local identity, empty name) or the relay is
// refused.
boost::asio::awaitable<bool> retire_link(std::shared_ptr<LinkAdmissionDesk> desk, LinkEvent event,
                                         std::string server_name, std::uint64_t generation,
                                         std::optional<ReceivedDeparture> departure = std::nullopt);

// Results of apply_relayed_departure; the values are fixed.
enum class RelayedDeparture : std::uint8_t {
  Applied = 0,
  PeerHandle = 1, // the subject is the peer itself: its link was retired (or nothing to do)
  Refused = 2,    // not behind this link, not in the table, or the relay was refused
};

// An 8004 or 8027 that the link `server_name` of `generation` relayed inside an 8003
// about `subject`: the subject and everything behind it leave the table, the frame goes
// on to the other links, and local state drops each server that left.
boost::asio::awaitable<RelayedDeparture>
apply_relayed_departure(std::shared_ptr<LinkAdmissionDesk> desk, std::optional<std::string> text,
                        std::optional<std::int32_t> origin, std::string server_name,
                        LinkFrame frame, std::uint64_t generation, std::int32_t subject);

} // namespace kestrum
