#include "links/publish/guild_link_target.hpp"

#include <utility>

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
  LifecycleSnapshot snapshot;
  snapshot.level = 1; // announced levels do not travel: a guild user is a plain user here
  snapshot.name = *user.qualified_name;
  snapshot.client = user.client;
  snapshot.shared_files = user.shared_files;
  snapshot.login_time = user.login_time;
  snapshot.cloaked = user.cloaked();
  snapshot.link_speed = user.speed;
  return snapshot;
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

asio::awaitable<std::vector<LinkTopologyRecord>> RuntimeGuildLinkTarget::topology_snapshot() {
  const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  if (!runtime) {
    co_return std::vector<LinkTopologyRecord>{};
  }
  co_return current_link_cluster_records(*runtime);
}

} // namespace kestrum
