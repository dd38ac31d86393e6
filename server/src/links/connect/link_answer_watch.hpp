#pragma once

// watch_link_answers: whether the peer of a running link still answers. A peer whose
// process is stopped keeps its connection: its host acknowledges what this side writes,
// so no write fails and nothing ends the link. The watch pings a quiet link (10120 naming
// this server, which the peer sends straight back, links/link_echoes.hpp) and marks the
// link stalled in the registry once a ping has gone unanswered past the link's ping
// deadline; any frame read from the peer ends the stall (PeerAnswerWatch,
// core/peer_answer_watch.hpp). Each change is told once: to the operators of the SERVER
// category (LinkRegistry::mark_link_stalled) and on standard error:
//   KESTRUM_SERVER_LINK_STALLED direction= host= silent_ms=
//   KESTRUM_SERVER_LINK_ANSWERING direction= host= stalled_ms=
// While the link is stalled the searches of this server's users go on without it and the
// servers behind it (LinkRegistry::broadcast_query, server_reachable). A stall does not
// end the link: the link's writer does that once a write takes longer than the link's
// time limit, and a stopped peer that takes every byte keeps its link until it answers.
//
// The ping deadline is the link's own time limit, the bound of every step of its I/O
// (the login timeout setting, 60 s unless changed); a link is pinged once it has been
// quiet for kLinkPingInterval. So a stopped peer is seen within those two together. A
// peer of the Kestrum dialect always sends the ping back; an older peer is judged only
// once it has sent one back, so that a peer that never does is not taken for stalled.
//
// The watch never ends by itself: it runs beside the link's receive side and writer until
// the link ends and cancels it. Parameters by value: it is the link task's own coroutine.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/peer_answer_watch.hpp"
#include "links/registry/link_registry.hpp"

namespace kestrum {

class ServerLinkRuntime;

inline constexpr std::chrono::seconds kLinkPingInterval{15};

struct LinkAnswerWatchStart {
  std::string server_name;
  std::string host; // the peer as the operators' link notices name it
  std::uint64_t generation = 0;
  std::int32_t peer_server_id = 0;
  bool inbound = false;
  bool answers_pings = false; // known to send pings back (the Kestrum dialect)
  std::shared_ptr<LinkActivitySlot> activity; // stamped by the receive side at each frame
  PeerAnswerTiming timing;
};

// The timing of a link whose I/O steps are bounded by `time_limit`: pinged after
// kLinkPingInterval quiet, stalled when a ping is unanswered for `time_limit` (a test's
// KESTRUM_PEER_PING_SECONDS for both).
[[nodiscard]] PeerAnswerTiming link_answer_timing(std::chrono::steady_clock::duration time_limit);

[[nodiscard]] boost::asio::awaitable<void> watch_link_answers(std::shared_ptr<ServerLinkRuntime> runtime,
                                                              LinkAnswerWatchStart start);

} // namespace kestrum
