#include "service/tasks/guild_identity_task.hpp"

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/task_handle.hpp"
#include "guild/guild_service.hpp"
#include "service/tasks/task_timer.hpp"

namespace kestrum {

namespace {

boost::asio::awaitable<void> run_guild_identity_follower(WatchSubscription<LoginPolicy> settings,
                                                         std::weak_ptr<GuildService> guild,
                                                         WatchSubscription<bool> stop) {
  for (;;) {
    const bool changed = co_await changed_before_stop(settings, stop);
    if (!changed) {
      co_return;
    }
    const std::shared_ptr<GuildService> live = guild.lock();
    if (!live) {
      co_return;
    }
    const LoginPolicy policy = settings.current();
    // The server name stays the one the guild started with, the name the links and this
    // server's clients know it by until the next start (runtime/announced_server_name.hpp).
    live->update_identity(GuildIdentity{live->local_identity().server_name, policy.server_label});
  }
}

} // namespace

void spawn_guild_identity_follower(boost::asio::any_io_executor executor,
                                   WatchSubscription<LoginPolicy> settings,
                                   std::weak_ptr<GuildService> guild,
                                   WatchSubscription<bool> stop) {
  auto task = run_guild_identity_follower(std::move(settings), std::move(guild), std::move(stop));
  (void)spawn_task(std::move(executor), "guild-identity-follower", std::move(task));
}

} // namespace kestrum
