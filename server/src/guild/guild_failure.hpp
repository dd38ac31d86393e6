#pragma once

// Why a guild connection was refused or ended, as a record: the close reason's code, who
// ended it, a detail word and when. The three forms:
//   local   this server refused or ended it; it sends that reason in a close first
//   remote  the peer ended it with a received close (its description is the detail); a
//           close is never answered
//   network the connection failed (dial, read, write, the dial's time limit): code 8
// Stored as a peer's last close, written after "reason=", "by=", "detail=" in the
// guild's lines and carried by its operation-log events. Pure values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/guild/guild_close_reason.hpp"

namespace kestrum {

enum class GuildFailureBy : std::uint8_t { Local, Remote, Network };

// "local", "remote", "network".
[[nodiscard]] std::string_view by_word(GuildFailureBy by) noexcept;

struct GuildFailure {
  std::string detail;
  GuildFailureBy by = GuildFailureBy::Local;
  std::uint64_t at = 0; // Unix seconds when the record was made
  std::uint8_t reason = 0;
  std::optional<protocol::GuildCloseReason> to_send; // local failures only

  [[nodiscard]] static GuildFailure local(protocol::GuildCloseReason reason, std::string detail,
                                          std::uint64_t at);
  [[nodiscard]] static GuildFailure local(protocol::GuildCloseKind kind, std::string detail,
                                          std::uint64_t at) {
    return local(protocol::GuildCloseReason::named(kind), std::move(detail), at);
  }
  [[nodiscard]] static GuildFailure remote(protocol::GuildCloseReason reason, std::string description,
                                           std::uint64_t at);
  [[nodiscard]] static GuildFailure network(std::string detail, std::uint64_t at);

  friend bool operator==(const GuildFailure&, const GuildFailure&) = default;
};

} // namespace kestrum
