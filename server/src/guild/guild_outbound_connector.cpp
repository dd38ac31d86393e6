#include "guild/guild_outbound_connector.hpp"

#include <utility>
#include <variant>


#include "async/race.hpp"
#include "async/task_handle.hpp"
#include "guild/guild_inbound.hpp"
#include "guild/guild_peer_admission.hpp"
#include "guild/guild_service.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace guild_connector_detail {
namespace {

// True when the server shuts down or its signal is gone.
bool shutting_down(WatchSubscription<bool>& shutdown) {
  return shutdown.poll() == WatchPoll::Gone || shutdown.current();
}

// One attempt: the dial and handshake under the limit, then admission. The failure of
// the attempt, if any.
asio::awaitable<std::optional<GuildFailure>> attempt(std::shared_ptr<GuildService> guild,
                                                     GuildDialConfig config) {
  using namespace kestrum::race_operators;
  const std::string hostname = config.hostname;
  guild->record_peer_event(GuildEventKind::Dialing, hostname, GuildDirection::Outbound, std::nullopt);
  const std::shared_ptr<GuildClock> clock = guild->clock_handle();
  auto handshake = guild_handshake_initiate(std::move(config), guild);
  auto limit = clock->sleep_until(clock->now() + kGuildHandshakeLimit);
  auto result = co_await (std::move(handshake) || std::move(limit));
  if (result.index() == 1) {
    GuildFailure failure = GuildFailure::network("handshake-timeout", clock->unix_seconds());
    guild->record_peer_event(GuildEventKind::Failed, hostname, GuildDirection::Outbound, failure);
    co_return failure;
  }
  auto initiated = std::move(std::get<0>(result));
  if (!initiated) {
    GuildFailure failure = std::move(initiated.error());
    report_handshake_refusal(*guild, GuildDirection::Outbound, hostname, failure);
    co_return failure;
  }
  co_await admit_guild_peer(guild, std::move(initiated->stream), std::move(initiated->outcome));
  co_return std::nullopt;
}

} // namespace
} // namespace guild_connector_detail

asio::awaitable<void> run_guild_peer_outbound(std::string peer_key, std::weak_ptr<GuildService> guild,
                                              std::shared_ptr<WakeBell> wake,
                                              WatchSubscription<bool> shutdown) {
  using namespace kestrum::race_operators;
  using Kind = OutboundStep::Kind;
  namespace d = guild_connector_detail;
  for (;;) {
    if (d::shutting_down(shutdown)) {
      co_return;
    }
    {
      std::shared_ptr<GuildClock> clock;
      OutboundStep step;
      {
        const std::shared_ptr<GuildService> service = guild.lock();
        if (!service) {
          co_return;
        }
        step = service->next_outbound_step(peer_key);
        clock = service->clock_handle();
      }
      if (step.kind == Kind::Stop) {
        co_return;
      }
      if (step.kind == Kind::WaitForWake) {
        if (co_await wake->wait_code()) {
          co_return;
        }
        continue;
      }
      if (step.kind == Kind::WaitDelay) {
        auto sleep = clock->sleep_until(clock->now() + std::chrono::seconds(step.delay_seconds));
        auto woken = wake->wait_code();
        auto waited = co_await (std::move(sleep) || std::move(woken));
        if (waited.index() == 1) {
          continue; // woken (or the wait was cancelled): look again
        }
        // The delay ran out: dial without deciding again.
      }
    }
    const std::shared_ptr<GuildService> service = guild.lock();
    if (!service) {
      co_return;
    }
    std::optional<GuildDialConfig> config = service->claim_outbound_dial(peer_key);
    if (!config) {
      continue;
    }
    std::optional<GuildFailure> failure = co_await d::attempt(service, std::move(*config));
    service->finish_outbound_attempt(peer_key, std::move(failure));
  }
}

void spawn_guild_peer_outbound(asio::any_io_executor executor, const std::shared_ptr<GuildService>& guild,
                               std::string peer_key, std::shared_ptr<WakeBell> wake) {
  WatchSubscription<bool> shutdown = guild->shutdown_signal().subscribe_with(wake);
  std::weak_ptr<GuildService> weak = guild;
  auto task = run_guild_peer_outbound(std::move(peer_key), std::move(weak), std::move(wake),
                                      std::move(shutdown));
  (void)spawn_task(std::move(executor), "guild-peer-outbound", std::move(task));
}

} // namespace kestrum
