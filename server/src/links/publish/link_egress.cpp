/*
 * Sends frames to users and servers behind links, and turns a pong's text into its announcement.
 * The free functions do the work on a runtime that the caller keeps alive; the RuntimeLinkEgress
 * methods lock their weak pointer, then call them. The link id and slot of the class become the
 * generation and server handle of the functions. Without an own server id nothing is sent, as it
 * goes along with a frame as its origin.
 */
#include "links/publish/link_egress.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "delivery/broadcasts/console_pingall_pong.hpp"
#include "delivery/broadcasts/linked_server_pong.hpp"
#include "protocol/links/link_envelope.hpp"

namespace kestrum {

bool relay_to_remote_user(ServerLinkRuntime& runtime, std::string_view nick, std::int32_t server,
                          std::uint64_t generation, const LinkFrame& frame) {
  const std::optional<std::int32_t> own = runtime.own_server_id();
  if (!own) {
    return false;
  }
  // Taken after the own id was read, so that one lock is held at a time. It is then kept through
  // the check, the encoding and the send, so the link found synchronized is still the one sent to.
  auto guard = runtime.registry().lock();
  if (!guard->link_synchronized(server, generation)) {
    return false;
  }
  auto relay = protocol::encode_word_frame(nick, frame, guard->link_frame_limit());
  if (!relay) {
    return false;
  }
  return guard->send_to_server_id(server, generation, *own, std::move(*relay));
}

bool send_to_user_link(ServerLinkRuntime& runtime, std::int32_t server, std::uint64_t generation,
                       LinkFrame frame) {
  const std::optional<std::int32_t> own = runtime.own_server_id();
  if (!own) {
    return false;
  }
  // Every private message to a user behind a link comes here: the route kept per thread
  // spares it the registry's lock.
  return runtime.registry().send_to_server_id(server, generation, *own, std::move(frame));
}

// The language and the clock value come from the caller; no value means that the text answered no
// pending ping.
std::optional<std::string> render_server_pong(ServerLinkRuntime& runtime, ProtocolLanguage language,
                                              std::string_view text, std::uint32_t now_ms) {
  return runtime.pending_pings().answer(text, language, now_ms);
}

boost::asio::awaitable<bool> RuntimeLinkEgress::send_to_user(std::string nick, std::int64_t link_id,
                                                             std::int32_t link_slot,
                                                             protocol::Frame frame) {
  const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  if (!runtime) {
    co_return false;
  }
  co_return relay_to_remote_user(*runtime, nick, link_slot, static_cast<std::uint64_t>(link_id),
                                 frame);
}

boost::asio::awaitable<bool> RuntimeLinkEgress::send_to_link(std::int64_t link_id,
                                                             std::int32_t link_slot,
                                                             protocol::Frame frame) {
  co_return send_to_link_now(link_id, link_slot, std::move(frame));
}

// The plain form for callers that cannot await; send_to_link is the same call inside a coroutine.
bool RuntimeLinkEgress::send_to_link_now(std::int64_t link_id, std::int32_t link_slot,
                                         protocol::Frame frame) {
  const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  return runtime && send_to_user_link(*runtime, link_slot, static_cast<std::uint64_t>(link_id),
                                      std::move(frame));
}

boost::asio::awaitable<std::optional<std::string>>
RuntimeLinkEgress::render_server_pong(std::string text) {
  const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  if (!runtime) {
    co_return std::nullopt;
  }
  // The namespace is spelled out because the method of the same name hides the free function here.
  co_return kestrum::render_server_pong(*runtime, language_, text, ping_clock_ms());
}

} // namespace kestrum
