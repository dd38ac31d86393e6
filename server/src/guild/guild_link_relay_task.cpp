#include "guild/guild_link_relay_task.hpp"

#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "async/task_handle.hpp"
#include "core/diagnostic_line.hpp"
#include "guild/guild_service.hpp"

namespace kestrum {

namespace {

// The (link, server) pairs of a channel's members joined over classic links, in member
// order; none when the guild is gone or the views cannot be read (written here).
std::optional<std::vector<GuildLinkDestination>> line_destinations(const std::weak_ptr<GuildService>& guild,
                                                                   std::string_view channel) {
  const std::shared_ptr<GuildService> live = guild.lock();
  if (!live) {
    return std::nullopt;
  }
  const std::optional<std::vector<NetworkUserView>> views = live->channel_member_views(channel);
  if (!views) {
    DiagnosticLine("KESTRUM_GUILD_DEGRADED").field("error_id", "link-text-destinations").emit();
    return std::nullopt;
  }
  std::vector<GuildLinkDestination> destinations;
  destinations.reserve(views->size());
  for (const NetworkUserView& view : *views) {
    destinations.push_back(GuildLinkDestination{view.link_id, view.link_slot});
  }
  return destinations;
}

} // namespace

boost::asio::awaitable<void> run_guild_link_relay(LinkRelayReceiver events,
                                                  std::weak_ptr<GuildLinkRelayTarget> target,
                                                  std::weak_ptr<GuildService> guild) {
  for (;;) {
    auto waiting = events.next();
    std::optional<LinkRelayEvent> event = co_await std::move(waiting);
    if (!event) {
      co_return; // every sender is gone
    }
    const std::shared_ptr<GuildLinkRelayTarget> link = target.lock();
    if (!link) {
      continue; // the link side is gone: dropped without a line
    }
    bool done = false;
    switch (event->kind) {
    case LinkRelayEvent::Kind::Present: {
      auto step = link->present_user(std::move(event->user));
      done = co_await std::move(step);
      break;
    }
    case LinkRelayEvent::Kind::Update: {
      auto step = link->update_user(std::move(event->user));
      done = co_await std::move(step);
      break;
    }
    case LinkRelayEvent::Kind::Depart: {
      auto step = link->depart_user(std::move(event->user));
      done = co_await std::move(step);
      break;
    }
    case LinkRelayEvent::Kind::Membership: {
      auto step = link->channel_membership(std::move(event->user), std::move(event->channel), event->joined);
      done = co_await std::move(step);
      break;
    }
    case LinkRelayEvent::Kind::ChannelText: {
      std::optional<std::vector<GuildLinkDestination>> destinations = line_destinations(guild, event->channel);
      if (!destinations) {
        continue;
      }
      auto step = link->relay_channel_text(event->message_type, event->user.qualified_name.value_or(std::string()),
                                           std::move(event->payload), std::move(*destinations));
      done = co_await std::move(step);
      break;
    }
    }
    if (!done) {
      DiagnosticLine("KESTRUM_GUILD_DEGRADED").field("error_id", "link-relay").emit();
    }
  }
}

LinkRelayPush link_relay_push(LinkRelaySender sender) {
  auto shared = std::make_shared<LinkRelaySender>(std::move(sender));
  return [shared](LinkRelayEvent event) { return shared->try_send(std::move(event)); };
}

bool start_guild_cluster_tasks(const std::shared_ptr<GuildService>& guild, std::weak_ptr<GuildLinkRelayTarget> target,
                               std::shared_ptr<WakeBell> trigger) {
  if (!guild->install_cluster_source(target)) {
    return false;
  }
  const boost::asio::any_io_executor executor = guild->executor();
  auto queue = make_reply_queue<LinkRelayEvent>(executor, std::numeric_limits<std::size_t>::max());
  if (guild->install_link_relay_queue(link_relay_push(std::move(queue.first)))) {
    (void)spawn_task(executor, "guild-link-relay",
                     run_guild_link_relay(std::move(queue.second), target, std::weak_ptr<GuildService>(guild)));
  }
  if (trigger) {
    (void)spawn_task(executor, "guild-cluster-refresh",
                     run_guild_cluster_refresh(std::weak_ptr<GuildService>(guild), std::move(trigger)));
  }
  return true;
}

boost::asio::awaitable<void> run_guild_cluster_refresh(std::weak_ptr<GuildService> guild,
                                                       std::shared_ptr<WakeBell> trigger) {
  std::optional<WatchSubscription<bool>> shutdown;
  for (;;) {
    {
      const std::shared_ptr<GuildService> live = guild.lock();
      if (!live) {
        co_return;
      }
      if (!shutdown) {
        // The shutdown signal rings the trigger too, so one wait sees either.
        shutdown.emplace(live->shutdown_signal().subscribe_with(trigger));
      }
      auto refreshing = live->refresh_cluster_view();
      co_await std::move(refreshing);
    }
    auto ringing = trigger->wait();
    co_await std::move(ringing);
    if (shutdown->poll() != WatchPoll::Unchanged) {
      co_return;
    }
  }
}

boost::asio::awaitable<void> GuildService::refresh_cluster_view() {
  const std::shared_ptr<GuildLinkRelayTarget> target = cluster_source_.upgrade();
  if (!target) {
    co_return;
  }
  auto snapshot = target->topology_snapshot();
  const std::vector<LinkTopologyRecord> records = co_await std::move(snapshot);
  apply_cluster_view(compute_cluster_view(records));
}

bool GuildService::install_link_relay_queue(LinkRelayPush push) {
  const std::lock_guard lock(link_relay_mutex_);
  if (link_relay_queue_ || link_relay_closed_ || !push) {
    return false;
  }
  link_relay_queue_ = std::move(push);
  return true;
}

void GuildService::close_link_relay_queue() {
  LinkRelayPush closing;
  {
    const std::lock_guard lock(link_relay_mutex_);
    link_relay_closed_ = true;
    closing = std::move(link_relay_queue_);
    link_relay_queue_ = nullptr;
  }
  // `closing` goes here, outside the lock: its sender's end wakes the relay task.
}

void GuildService::queue_link_event(LinkRelayEvent event) {
  LinkRelayPush push;
  {
    const std::lock_guard lock(link_relay_mutex_);
    push = link_relay_queue_;
  }
  if (push) {
    (void)push(std::move(event)); // unbounded: refused only once the task is gone
  }
}

} // namespace kestrum
