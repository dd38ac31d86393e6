#pragma once

// What the guild hands the classic server links, and what it reads of their topology.
//
// The guild never calls the link side directly. Guild users that arrive and leave, and
// their joins, parts and lines in shared channels, are queued as LinkRelayEvents on the
// guild service's unbounded link relay queue; one task (run_guild_link_relay) takes them
// in order and hands each, awaited, to the link side's GuildLinkRelayTarget, which the
// guild holds weakly. The link side gone: the event is dropped without a line; an
// operation that fails writes "KESTRUM_GUILD_DEGRADED error_id=link-relay" and is not
// retried. The task ends when the queue's last sender (the guild service) is gone.
//
// A line goes only where the channel has members joined over classic links: the relay
// reads the channel's member views from the guild service when it takes the event (the
// service gone: dropped; the views unreadable: "KESTRUM_GUILD_DEGRADED
// error_id=link-text-destinations", dropped) and hands their (link, server) pairs on.
//
// The same target reports the link cluster's topology. The cluster refresh task
// (run_guild_cluster_refresh) recomputes the cluster view (guild_cluster_view.hpp) from
// it at start and on every ring of the link side's trigger, until the service's
// shutdown signal turns or the service is gone; there is no timer.
//
// The queue, the tasks and their start (start_guild_cluster_tasks: the target installed
// once, the queue created, both tasks spawned on the guild's executor) are in
// guild_link_relay_task.hpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/wake_bell.hpp"
#include "core/link_slot.hpp"
#include "guild/guild_cluster_view.hpp"
#include "guild/guild_user_directory.hpp"

namespace kestrum {

struct LinkRelayEvent {
  enum class Kind : std::uint8_t {
    Present = 0,    // a guild user became present
    Update = 1,     // a present guild user's record changed
    Depart = 2,     // a guild user left
    Membership = 3, // a guild user joined (`joined`) or left `channel`
    ChannelText = 4, // a guild user's line in `channel`: `message_type` with `payload`
  };
  LinkRelayEvent() = default;
  LinkRelayEvent(Kind event_kind, GuildUser event_user, std::string channel_name = {}, bool joining = false)
      : kind(event_kind), user(std::move(event_user)), channel(std::move(channel_name)), joined(joining) {}
  // The user's line in `channel_name`: 402 (text) or 824 (emote) with its OpenNap payload.
  [[nodiscard]] static LinkRelayEvent channel_text(GuildUser speaker, std::string channel_name, std::uint16_t type,
                                                   std::string line) {
    LinkRelayEvent event(Kind::ChannelText, std::move(speaker), std::move(channel_name));
    event.message_type = type;
    event.payload = std::move(line);
    return event;
  }

  Kind kind = Kind::Present;
  GuildUser user;
  std::string channel;
  bool joined = false;
  // ChannelText: 402 (text) or 824 (emote), and the OpenNap payload "<channel> <text>"
  // (an emote's text in double quotes).
  std::uint16_t message_type = 0;
  std::string payload;
};

// Where a line for a channel's linked members goes: the link the member came over and the
// member's server on it.
using GuildLinkDestination = LinkSlot;

// The link side, as the guild reaches it. Each operation answers whether it succeeded.
class GuildLinkRelayTarget {
public:
  virtual ~GuildLinkRelayTarget() = default;
  [[nodiscard]] virtual boost::asio::awaitable<bool> present_user(GuildUser user) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<bool> update_user(GuildUser user) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<bool> depart_user(GuildUser user) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<bool> channel_membership(GuildUser user, std::string channel,
                                                                         bool joined) = 0;
  // The line (`message_type` 402 or 824, `payload` "<channel> <text>") spoken by the user
  // under its qualified name, to the servers of `destinations`.
  [[nodiscard]] virtual boost::asio::awaitable<bool>
  relay_channel_text(std::uint16_t message_type, std::string qualified_name, std::string payload,
                     std::vector<GuildLinkDestination> destinations) = 0;
  // Every server reachable over classic links, each directly linked one followed by
  // those behind it.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<LinkTopologyRecord>> topology_snapshot() = 0;
};

// How an event is put on the link relay queue; false when it was refused.
using LinkRelayPush = std::function<bool(LinkRelayEvent)>;


} // namespace kestrum
