#pragma once

// The link side of the guild: what the guild hands the classic links (guild users
// arriving, changing and leaving, their joins and parts of shared channels) and what it
// reads of the linked network's shape (guild/guild_link_relay.hpp).
//
// A guild user goes to the links under its qualified name, as a user of this server:
//   present_user        the user record 8013 (publish_relayed_user_record; the
//                       RozuzUdo24 and Kestrum links only)
//   update_user         the user state 8017 (publish_user_state_update)
//   depart_user         8014 with the name (publish_remote_kick)
//   channel_membership  the join 400 or part 401 (relay_membership_frames); the guild
//                       is not told back, it sent the change
//   relay_channel_text  the line (402 or 824, "<qualified name> <channel> <text>", as a
//                       linked server's line is read) addressed to each destination's
//                       server once, however many members sit there; false when the
//                       texts are no UTF-8, the frame does not fit, or a send failed
//                       (the other servers are still sent to); no destination: true,
//                       nothing sent
// Each is link work (ServerLinkRuntime::hand_off_link_work), so the links hear guild
// users in one order with the local logins and logouts. A user without a qualified name
// is not known to the links: every operation on it answers false without sending. The
// runtime gone: false.
//
// topology_snapshot: the link cluster as the guild's cluster feed reads it
// (links/runtime/guild_cluster_feed.hpp, which also keeps the guild's view current).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "guild/guild_link_relay.hpp"
#include "registry/session_views.hpp"

namespace kestrum {

class ServerLinkRuntime;

// The figures the links are told of a guild user; none without a qualified name.
[[nodiscard]] std::optional<LifecycleSnapshot> guild_user_snapshot(const GuildUser& user);

class RuntimeGuildLinkTarget final : public GuildLinkRelayTarget {
public:
  explicit RuntimeGuildLinkTarget(const std::shared_ptr<ServerLinkRuntime>& runtime);

  boost::asio::awaitable<bool> present_user(GuildUser user) override;
  boost::asio::awaitable<bool> update_user(GuildUser user) override;
  boost::asio::awaitable<bool> depart_user(GuildUser user) override;
  boost::asio::awaitable<bool> channel_membership(GuildUser user, std::string channel, bool joined) override;
  boost::asio::awaitable<bool> relay_channel_text(std::uint16_t message_type, std::string qualified_name,
                                                  std::string payload,
                                                  std::vector<GuildLinkDestination> destinations) override;
  boost::asio::awaitable<std::vector<LinkTopologyRecord>> topology_snapshot() override;

private:
  std::weak_ptr<ServerLinkRuntime> runtime_;
};

} // namespace kestrum
