#include "links/publish/guild_link_target.hpp"

#include <algorithm>
#include <utility>

#include "encoding/utf8.hpp"
#include "links/initial_sync_snapshot.hpp"
#include "links/publish/link_egress.hpp"
#include "links/publish/user_publications.hpp"
#include "links/registry/link_registry.hpp"
#include "links/runtime/guild_cluster_feed.hpp"
#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

namespace asio = boost::asio;

std::optional<LifecycleSnapshot> guild_user_snapshot(const GuildUser& user) {
  if (!user.qualified_name || user.qualified_name->empty()) {
    return std::nullopt;
  }
  return presented_guild_user_snapshot(PresentedGuildUser{*user.qualified_name, user.client,
                                                          user.shared_files, user.login_time,
                                                          user.cloaked(), user.speed});
}

RuntimeGuildLinkTarget::RuntimeGuildLinkTarget(const std::shared_ptr<ServerLinkRuntime>& runtime)
    : runtime_(runtime) {}

namespace {

// Runs `body(runtime, snapshot)` as link work for a user the links can know.
template <class Body>
asio::awaitable<bool> user_work(std::weak_ptr<ServerLinkRuntime> weak, GuildUser user, Body body) {
  const std::shared_ptr<ServerLinkRuntime> runtime = weak.lock();
  std::optional<LifecycleSnapshot> snapshot = guild_user_snapshot(user);
  if (!runtime || !snapshot) {
    co_return false;
  }
  auto work = [runtime, snapshot = std::move(*snapshot), body]() -> asio::awaitable<bool> {
    co_return body(*runtime, snapshot);
  };
  auto handed = runtime->hand_off_link_work(std::move(work));
  co_return co_await std::move(handed);
}

} // namespace

asio::awaitable<bool> RuntimeGuildLinkTarget::present_user(GuildUser user) {
  auto body = [](ServerLinkRuntime& runtime, const LifecycleSnapshot& record) {
    return publish_relayed_user_record(runtime, record);
  };
  auto step = user_work(runtime_, std::move(user), body);
  co_return co_await std::move(step);
}

asio::awaitable<bool> RuntimeGuildLinkTarget::update_user(GuildUser user) {
  auto body = [](ServerLinkRuntime& runtime, const LifecycleSnapshot& record) {
    return publish_user_state_update(runtime, record);
  };
  auto step = user_work(runtime_, std::move(user), body);
  co_return co_await std::move(step);
}

asio::awaitable<bool> RuntimeGuildLinkTarget::depart_user(GuildUser user) {
  auto body = [](ServerLinkRuntime& runtime, const LifecycleSnapshot& record) {
    return publish_remote_kick(runtime, record.name);
  };
  auto step = user_work(runtime_, std::move(user), body);
  co_return co_await std::move(step);
}

asio::awaitable<bool> RuntimeGuildLinkTarget::channel_membership(GuildUser user, std::string channel,
                                                                  bool joined) {
  auto body = [channel = std::move(channel), joined](ServerLinkRuntime& runtime,
                                                     const LifecycleSnapshot& record) {
    ChannelMembershipRelay relay;
    relay.joined = joined;
    relay.nick = record.name;
    relay.channel = channel;
    return runtime.relay_membership_frames(relay).has_value();
  };
  auto step = user_work(runtime_, std::move(user), std::move(body));
  co_return co_await std::move(step);
}

namespace {

// The line to every distinct server of `destinations`, in their order.
bool send_line(ServerLinkRuntime& runtime, const LinkFrame& frame,
               const std::vector<GuildLinkDestination>& destinations) {
  std::vector<GuildLinkDestination> servers;
  servers.reserve(destinations.size());
  bool sent = true;
  for (const GuildLinkDestination& destination : destinations) {
    if (std::ranges::find(servers, destination) != servers.end()) {
      continue; // that server delivers the line to all its members at once
    }
    servers.push_back(destination);
    sent = send_to_user_link(runtime, destination.link_slot, static_cast<std::uint64_t>(destination.link_id),
                             frame) &&
           sent;
  }
  return sent;
}

} // namespace

asio::awaitable<bool> RuntimeGuildLinkTarget::relay_channel_text(std::uint16_t message_type,
                                                                 std::string qualified_name, std::string payload,
                                                                 std::vector<GuildLinkDestination> destinations) {
  const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  if (!runtime || qualified_name.empty()) {
    co_return false;
  }
  if (destinations.empty()) {
    co_return true; // nobody behind a link sits in the channel
  }
  if (!encoding::is_valid_utf8(qualified_name) || !encoding::is_valid_utf8(payload)) {
    co_return false;
  }
  std::string text = std::move(qualified_name);
  text += ' ';
  text += payload;
  std::optional<LinkFrame> frame = make_link_frame(message_type, protocol::SharedBytes::freeze(std::move(text)));
  if (!frame) {
    co_return false;
  }
  auto work = [runtime, frame = std::move(*frame),
               destinations = std::move(destinations)]() -> asio::awaitable<bool> {
    co_return send_line(*runtime, frame, destinations);
  };
  auto handed = runtime->hand_off_link_work(std::move(work));
  co_return co_await std::move(handed);
}

asio::awaitable<std::vector<LinkTopologyRecord>> RuntimeGuildLinkTarget::topology_snapshot() {
  const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  if (!runtime) {
    co_return std::vector<LinkTopologyRecord>{};
  }
  co_return current_link_cluster_records(*runtime);
}

} // namespace kestrum
