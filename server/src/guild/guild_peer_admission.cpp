#include "guild/guild_peer_admission.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/diagnostic_line.hpp"
#include "guild/guild_service.hpp"

namespace kestrum {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace guild_admission_detail {
namespace {

// Reads and drops frames until a close arrives or the stream ends.
asio::awaitable<GuildFailure> hold_until_end(tcp::socket& stream, const GuildService& guild) {
  for (;;) {
    // Any type is "unexpected" here; only a close or the stream's end matters.
    HandshakeRead read = co_await read_handshake_message(stream, 0, guild.clock().unix_seconds());
    if (auto* close = std::get_if<ReceivedGuildClose>(&read)) {
      co_return GuildFailure::remote(close->reason, std::move(close->description),
                                     guild.clock().unix_seconds());
    }
    if (auto* failure = std::get_if<GuildFailure>(&read); failure && failure->by == GuildFailureBy::Network) {
      co_return GuildFailure::network("connection-lost", guild.clock().unix_seconds());
    }
  }
}

asio::awaitable<void> wait_for_shutdown(WatchSubscription<bool> shutdown) {
  while (!shutdown.current()) {
    const bool changed = co_await shutdown.changed();
    if (!changed) {
      co_return;
    }
  }
}

} // namespace
} // namespace guild_admission_detail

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

asio::awaitable<void> admit_guild_peer(std::shared_ptr<GuildService> guild, tcp::socket stream,
                                       GuildHandshakeOutcome outcome) {
  using namespace asio::experimental::awaitable_operators;
  namespace d = guild_admission_detail;
  DiagnosticLine("KESTRUM_GUILD_CONNECTED")
      .field("peer", outcome.hostname)
      .field("direction", direction_name(outcome.direction))
      .field("capabilities", capability_list_text(outcome.capabilities))
      .emit();
  guild->record_peer_event(GuildEventKind::Connected, outcome.hostname, outcome.direction, std::nullopt);

  WatchSubscription<bool> shutdown = guild->shutdown_signal().subscribe(co_await asio::this_coro::executor);
  auto held = d::hold_until_end(stream, *guild);
  auto stopped = d::wait_for_shutdown(std::move(shutdown));
  std::variant<GuildFailure, std::monostate> ended = co_await (std::move(held) || std::move(stopped));
  GuildFailure failure;
  if (auto* end = std::get_if<GuildFailure>(&ended)) {
    failure = std::move(*end);
  } else {
    const auto normal = protocol::GuildCloseReason::named(protocol::GuildCloseKind::NormalClose);
    co_await send_guild_close(stream, normal);
    failure = GuildFailure::local(normal, "shutdown", guild->clock().unix_seconds());
  }

  DiagnosticLine("KESTRUM_GUILD_DISCONNECTED")
      .field("peer", outcome.hostname)
      .field("reason", failure.reason)
      .field("by", by_word(failure.by))
      .field("detail", failure.detail)
      .emit();
  guild->record_peer_event(GuildEventKind::Disconnected, outcome.hostname, outcome.direction, failure);
  guild->release_peer_session(outcome.peer_key, false, 0, std::move(failure));
}

} // namespace kestrum
