#pragma once

// The guild runtime as the first-frame router's guild branch reaches it: a connection
// whose first frame was a 9000 hello goes to the guild's acceptor
// (guild/guild_inbound.hpp) and runs there, in the connection's own task, until it ends.

#include <memory>

#include "guild/guild_service.hpp"
#include "intake/connection_intakes.hpp"

namespace kestrum {

class GuildHelloIntake final : public GuildPeerIntake {
public:
  explicit GuildHelloIntake(std::shared_ptr<GuildService> guild) : guild_(std::move(guild)) {}
  boost::asio::awaitable<void> accept_guild_peer(GuildHelloStart start) override;

private:
  std::shared_ptr<GuildService> guild_;
};

} // namespace kestrum
