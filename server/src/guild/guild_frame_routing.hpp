#pragma once

// The synchronous part of a registered guild peer session's frame handling: the checks
// (guild_peer_checks.hpp), the answers they call for, and the routing of a message that
// passes them to the guild, through a port so that it runs (and is fuzzed) without the
// session, the service or their executors. What needs a coroutine (an announcement's
// account lookups, a browse or search to admit, a private or relayed message to
// deliver) comes back in the step for the session to run.
//
// Answers: 6, 8 and 14 as the checks say; 13 for an acting user the peer never
// announced. A ping is answered with its pong (a refused pong ends the session: local,
// 9, "send-queue-overflow"), a close ends it (remote, the peer's code and text), a peer
// error is written as a line, a 9012 whose count differs from the announcements as
// another. Transfer messages go to the session's transfer step when the guild has a
// transfer provider; without one a request (9060, 9064) gets its 9065 with code 3 and
// an answer is dropped.
//
// Boost-free: no I/O beyond the port and the diagnostic lines.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "guild/guild_failure.hpp"
#include "guild/guild_user_directory.hpp"
#include "protocol/guild/guild_codec.hpp"
#include "protocol/guild/guild_proof.hpp"

namespace kestrum {

// What routing reaches: the peer's send queue and the guild's state for this session.
class GuildFrameTarget {
public:
  virtual ~GuildFrameTarget() = default;
  // Queues a message to the peer; false when the send queue refused it.
  virtual bool send_to_peer(const protocol::GuildMessage& message) = 0;
  // The user this session's peer announced under that nick, if any.
  [[nodiscard]] virtual std::optional<GuildUser> announced_user(std::string_view nick) const = 0;
  virtual void store_cluster(std::vector<std::string> servers) = 0;
  virtual void depart_user(std::string_view nick) = 0;
  virtual void apply_channel_membership(const GuildUser& user, std::string_view channel, bool joining) = 0;
  virtual void deliver_channel_line(const GuildUser& user, std::string_view channel, std::string_view text,
                                    bool emote) = 0;
  virtual void cancel_request(std::uint32_t request_id) = 0;
  // A browse or search result or end for a request this server relayed.
  virtual void deliver_query_answer(const protocol::GuildMessage& message) = 0;
  [[nodiscard]] virtual std::int64_t unix_seconds() const = 0;
  // Whether a transfer provider serves the peer's transfer messages.
  [[nodiscard]] virtual bool serves_transfers() const { return false; }
};

// What routing reads of the session, and the announcement count it keeps.
struct GuildFrameSession {
  std::string_view hostname;
  std::span<const protocol::CapabilityCode> capabilities;
  std::string_view local_server;
  std::uint64_t announced_users = 0;
};

// What a routed frame leaves for the session to run.
struct GuildFrameStep {
  std::optional<GuildFailure> end;
  std::optional<protocol::GuildUserAnnounce> announce;
  // A private message, relayed message or failure report, with the user it acts for.
  std::optional<protocol::GuildMessage> relay;
  std::optional<GuildUser> actor;
  // A transfer request or answer (9060 to 9065), with the user it acts for, if any.
  std::optional<protocol::GuildMessage> transfer;
  // A browse or search to admit.
  std::optional<std::variant<protocol::GuildBrowseRequest, protocol::GuildSearchRequest>> share_request;
};

[[nodiscard]] GuildFrameStep route_guild_frame(protocol::GuildFrameOutcome& outcome, GuildFrameSession& session,
                                               GuildFrameTarget& target);

} // namespace kestrum
