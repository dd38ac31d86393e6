#include "guild/guild_inbound.hpp"

#include <utility>
#include <variant>


#include "async/race.hpp"
#include "core/diagnostic_line.hpp"
#include "guild/guild_peer_admission.hpp"
#include "guild/guild_service.hpp"
#include "protocol/guild/guild_codec.hpp"

namespace kestrum {

namespace asio = boost::asio;

asio::awaitable<void> serve_inbound_guild_peer(std::shared_ptr<GuildService> guild,
                                               asio::ip::tcp::socket stream, protocol::Frame hello) {
  using namespace kestrum::race_operators;
  const std::string payload(hello.payload.view());
  std::string hello_name;
  {
    auto decoded = protocol::decode_guild_frame(wire(protocol::MessageType::GuildHello), payload);
    if (auto* message = std::get_if<protocol::GuildMessage>(&decoded)) {
      if (auto* parsed = std::get_if<protocol::GuildHello>(message)) {
        hello_name = parsed->srv;
      }
    }
  }

  const std::shared_ptr<GuildClock> clock = guild->clock_handle();
  auto handshake = guild_handshake_accept(stream, payload, guild);
  auto limit = clock->sleep_until(clock->now() + kGuildHandshakeLimit);
  auto result = co_await (std::move(handshake) || std::move(limit));

  if (result.index() == 1) {
    const auto violation = protocol::GuildCloseReason::named(protocol::GuildCloseKind::ProtocolViolation);
    co_await send_guild_close(stream, violation);
    DiagnosticLine("KESTRUM_GUILD_HANDSHAKE_REFUSED")
        .field("direction", "inbound")
        .field("reason", violation.code())
        .field("detail", "timeout")
        .emit();
    guild->record_peer_event(GuildEventKind::Failed, hello_name, GuildDirection::Inbound,
                             GuildFailure::local(violation, "timeout", clock->unix_seconds()));
    co_return;
  }
  auto outcome = std::move(std::get<0>(result));
  if (!outcome) {
    const GuildFailure& failure = outcome.error();
    if (failure.to_send) {
      co_await send_guild_close(stream, *failure.to_send);
    }
    report_handshake_refusal(*guild, GuildDirection::Inbound, hello_name, failure);
    co_return;
  }
  co_await admit_guild_peer(std::move(guild), std::move(stream), std::move(*outcome));
}

} // namespace kestrum
