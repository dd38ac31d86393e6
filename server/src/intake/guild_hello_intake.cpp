#include "intake/guild_hello_intake.hpp"

#include "guild/guild_inbound.hpp"

namespace kestrum {

boost::asio::awaitable<void> GuildHelloIntake::accept_guild_peer(GuildHelloStart start) {
  co_await serve_inbound_guild_peer(guild_, std::move(start.stream), std::move(start.hello));
}

} // namespace kestrum
