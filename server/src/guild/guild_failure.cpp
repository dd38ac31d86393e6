/*
 * Builds the record of how a guild connection failed and gives the word for who ended it. Only a
 * local failure fills to_send, which the dialling side tests before it sends a close.
 */
#include "guild/guild_failure.hpp"

#include <utility>

namespace kestrum {

std::string_view by_word(GuildFailureBy by) noexcept {
  switch (by) {
  case GuildFailureBy::Local:
    return "local";
  case GuildFailureBy::Remote:
    return "remote";
  case GuildFailureBy::Network:
    return "network";
  }
  // Reached only by a value that is none of the enumerators.
  return "local";
}

GuildFailure GuildFailure::local(protocol::GuildCloseReason reason, std::string detail, std::uint64_t at) {
  return GuildFailure{std::move(detail), GuildFailureBy::Local, at, reason.code(), reason};
}

GuildFailure GuildFailure::remote(protocol::GuildCloseReason reason, std::string description,
                                  std::uint64_t at) {
  return GuildFailure{std::move(description), GuildFailureBy::Remote, at, reason.code(), std::nullopt};
}

GuildFailure GuildFailure::network(std::string detail, std::uint64_t at) {
  // A failed connection brings no close reason, so it borrows this code.
  const auto no_response = protocol::GuildCloseReason::named(protocol::GuildCloseKind::NoResponse);
  return GuildFailure{std::move(detail), GuildFailureBy::Network, at, no_response.code(), std::nullopt};
}

} // namespace kestrum
