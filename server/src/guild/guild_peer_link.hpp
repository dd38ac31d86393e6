#pragma once

// GuildPeerLink: one registered guild peer session as the handling of its frames sees
// it (guild_peer_dispatch.hpp). Only the session's loop touches the counters, one frame
// at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "guild/guild_peer_sender.hpp"
#include "protocol/guild/guild_proof.hpp"

namespace kestrum {

inline constexpr std::size_t kMaxPeerUsers = 65535;

class GuildRunningRequests;
class GuildPendingQueries;

struct GuildPeerLink {
  std::string peer_key; // the peer table key
  std::string hostname; // the peer's registered name: origin check and lines
  std::optional<std::string> abbreviation; // the accepted one, none when refused or absent
  std::uint64_t generation = 0;
  std::vector<protocol::CapabilityCode> capabilities;
  GuildPeerSender sender;
  std::uint64_t announced_users = 0;
  bool user_limit_reported = false;
  // The peer's browses and searches answered here (guild_share_query.hpp).
  std::shared_ptr<GuildRunningRequests> running_requests{};
  // The requests this server relayed to the peer over this session (its entry's table).
  std::shared_ptr<GuildPendingQueries> pending_queries{};
};

} // namespace kestrum
