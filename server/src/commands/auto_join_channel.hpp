#pragma once

// Joining a user to a channel on the server's initiative (a keyword channel named by a
// newly shared file): the join of a client, with the channel's access rules applied.
//
// Stand-in: the join path on the server's initiative does not exist yet, so every call
// answers NotJoined without touching the channel registry. Callers treat NotJoined as a
// refusal the user was told about (nothing to log).

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "registry/session_handle.hpp"

namespace kestrum {

struct SessionRuntime;

enum class AutoJoinOutcome : std::uint8_t {
  Joined,
  NotJoined, // refused, the user told (or nothing to tell)
  Failed,    // could not be tried; nobody told
};

struct AutoJoinRequest {
  std::string channel;
  SessionHandle session;
  std::string nick;
};

[[nodiscard]] boost::asio::awaitable<AutoJoinOutcome> auto_join_channel(const SessionRuntime& runtime,
                                                                       AutoJoinRequest request);

} // namespace kestrum
