#include "guild/guild_peer_admission.hpp"

#include <utility>
#include <variant>


#include "async/race.hpp"
#include "async/task_handle.hpp"
#include "core/diagnostic_line.hpp"
#include "async/blocking_pool.hpp"
#include "guild/guild_connection_loop.hpp"
#include "guild/guild_peer_answers.hpp"
#include "guild/guild_peer_dispatch.hpp"
#include "guild/guild_peer_store.hpp"
#include "guild/guild_query_relay.hpp"
#include "guild/guild_service.hpp"
#include "protocol/guild/guild_codec.hpp"

namespace kestrum {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace guild_admission_detail {
namespace {

constexpr std::chrono::seconds kWriterDrainLimit{30};

} // namespace
} // namespace guild_admission_detail

void note_peer_registered(const std::shared_ptr<GuildService>& guild, const GuildHandshakeOutcome& outcome) {
  guild->refresh_server_names();
  if (!guild->database() || guild->pool() == nullptr) {
    return;
  }
  // Kept in the background: nothing waits for it, a failure only writes its line.
  auto job = [db = *guild->database(), host = outcome.hostname,
              abbreviation = outcome.abbreviation] {
    store_remote_abbreviation_job(db, host, abbreviation);
  };
  (void)guild->pool()->post(std::move(job));
}

void store_remote_abbreviation_job(Database db, std::string hostname, std::string abbreviation) {
  if (!record_peer_abbreviation(db, hostname, abbreviation)) {
    DiagnosticLine("KESTRUM_GUILD_DEGRADED").field("error_id", "remote-abbreviation-store").emit();
  }
}

std::string capability_list_text(const std::vector<protocol::CapabilityCode>& codes) {
  std::string text = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += protocol::capability_name(codes[i]);
  }
  text += "]";
  return text;
}

asio::awaitable<void> admit_guild_peer(std::shared_ptr<GuildService> guild, tcp::socket socket,
                                       GuildHandshakeOutcome outcome) {
  using namespace kestrum::race_operators;
  namespace d = guild_admission_detail;
  const GuildService::SessionHold running = guild->hold_session();
  const std::shared_ptr<GuildClock> clock = guild->clock_handle();
  std::optional<GuildPeerSender> sender = GuildPeerSender::create();
  auto close_signal = std::make_shared<PeerCloseSignal>(std::nullopt);
  const auto attached = guild->attach_peer_session(outcome, *sender, close_signal);
  if (!attached) {
    // Sent on the connection itself: no writer runs for a session that never started.
    co_await send_guild_close(socket, attached.error());
    GuildFailure failure = GuildFailure::local(attached.error(), "refused-at-registration", clock->unix_seconds());
    guild->record_peer_event(GuildEventKind::Refused, outcome.hostname, outcome.direction, failure);
    guild->release_peer_session(outcome.peer_key, false, 0, std::move(failure));
    co_return;
  }
  const std::uint64_t generation = *attached;
  DiagnosticLine("KESTRUM_GUILD_CONNECTED")
      .field("peer", outcome.hostname)
      .field("direction", direction_name(outcome.direction))
      .field("capabilities", capability_list_text(outcome.capabilities))
      .emit();
  guild->record_peer_event(GuildEventKind::Connected, outcome.hostname, outcome.direction, std::nullopt);
  // Users an earlier session of the peer left behind go before any of this one's apply.
  auto link = std::make_shared<GuildPeerLink>(GuildPeerLink{outcome.peer_key, outcome.hostname,
                                                            guild->accepted_abbreviation(outcome), generation,
                                                            outcome.capabilities, *sender});
  link->pending_queries = guild->pending_queries_of(outcome.peer_key, generation);
  guild->depart_peer_users(
      guild->presence().attach_peer(outcome.peer_key, outcome.hostname, link->abbreviation, generation));
  note_peer_registered(guild, outcome);

  const auto stream = std::make_shared<tcp::socket>(std::move(socket));
  const std::shared_ptr<GuildPeerQueue> queue = sender->queue();
  const auto inbox = std::make_shared<GuildPeerInbox>();
  const auto last_write = std::make_shared<std::atomic<std::uint64_t>>(0);
  const GuildClock::time_point start = clock->now();
  const asio::any_io_executor executor = stream->get_executor();
  TaskHandle<void> writer =
      spawn_task(executor, "guild-peer-writer", run_guild_peer_writer(stream, queue, clock, start, last_write));
  TaskHandle<void> reader = spawn_task(executor, "guild-peer-reader", run_guild_peer_reader(stream, inbox));

  GuildConnection connection{*sender,
                             inbox,
                             std::move(close_signal),
                             std::shared_ptr<WatchValue<bool>>(guild, &guild->shutdown_signal()),
                             clock,
                             start,
                             last_write,
                             [guild, link](protocol::Frame frame) {
                               return handle_guild_peer_frame(guild, link, std::move(frame));
                             }};
  connection.on_answers = [guild, link, direction = outcome.direction](PeerAnswerChange change,
                                                                       std::chrono::steady_clock::duration length) {
    note_guild_peer_answers(*guild, *link, direction, change, length);
  };
  GuildFailure failure = co_await run_guild_connection_loop(std::move(connection));

  DiagnosticLine("KESTRUM_GUILD_DISCONNECTED")
      .field("peer", outcome.hostname)
      .field("reason", failure.reason)
      .field("by", by_word(failure.by))
      .field("detail", failure.detail)
      .emit();
  guild->record_peer_event(GuildEventKind::Disconnected, outcome.hostname, outcome.direction, failure);
  guild->release_peer_session(outcome.peer_key, true, generation, std::move(failure));
  // The users leave before the requests still open on the peer end: a client told that
  // its browse or search ended may ask again at once, and it must then find the peer's
  // users gone rather than a request that waits on this ending session until its
  // time-out.
  guild->depart_peer_users(guild->presence().detach_peer(outcome.peer_key, generation));
  end_pending_guild_queries(*link);

  // The last sender goes: the writer sends what is queued (the close first of all) and
  // shuts its side down, within the drain limit; the reader stops at once.
  sender.reset();
  link.reset();
  reader.cancel();
  co_await reader.join();
  auto drained = writer.join();
  auto limit = clock->sleep_until(clock->now() + d::kWriterDrainLimit);
  const auto first = co_await (std::move(drained) || std::move(limit));
  if (first.index() == 1) {
    writer.cancel();
    co_await writer.join();
  }
}

} // namespace kestrum
