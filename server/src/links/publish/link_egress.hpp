#pragma once

// The link side of user delivery: how a frame reaches one user, or one server, behind a
// link, and how a server's pong is rendered. Every operation runs at once in the
// caller's task (never as a lifecycle job) and holds one lock at a time for one step.
//
// A link is addressed by the server handle the directory keeps for a remote user (its
// link slot) and the generation of the link it arrived over (its link id); a link of
// another generation is no longer the same link, and nothing is sent over it.
//
//   relay_to_remote_user   the frame inside an 8100 addressed to the nick, towards the
//                          user's server (false without a local identity, when the link
//                          is not up, or for a nick that is empty or holds a space, or
//                          an 8100 over the link frame limit)
//   send_to_user_link      the frame itself, towards the server (wrapped in an 8007 when
//                          that server is not the link's own peer)
//   render_server_pong     the announcement of a server's reply to a ping of every
//                          server (linked_server_pong.hpp), when it answers one of the
//                          runtime's pending pings (which it takes out; the link
//                          ports note them as the pings go out, session_link_ports.hpp)
//
// Refusals are answers, not errors: nothing here writes a diagnostic line; callers
// report from the answer. A frame not sent is dropped, never retried.
//
// RuntimeLinkEgress is the LinkEgress the service start installs in UserEgress's slot.
// It holds the runtime weakly: once the runtime is gone every delivery answers false.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "delivery/egress/user_egress.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

[[nodiscard]] bool relay_to_remote_user(ServerLinkRuntime& runtime, std::string_view nick,
                                        std::int32_t server, std::uint64_t generation,
                                        const LinkFrame& frame);
[[nodiscard]] bool send_to_user_link(ServerLinkRuntime& runtime, std::int32_t server,
                                     std::uint64_t generation, LinkFrame frame);
// `now_ms`: ping_clock_ms (delivery/broadcasts/console_pingall_pong.hpp), the clock a ping's stamp
// is taken from.
[[nodiscard]] std::optional<std::string> render_server_pong(ServerLinkRuntime& runtime,
                                                            ProtocolLanguage language,
                                                            std::string_view text,
                                                            std::uint32_t now_ms);

class RuntimeLinkEgress final : public LinkEgress {
public:
  RuntimeLinkEgress(std::weak_ptr<ServerLinkRuntime> runtime, ProtocolLanguage language)
      : runtime_(std::move(runtime)), language_(language) {}

  boost::asio::awaitable<bool> send_to_user(std::string nick, std::int64_t link_id,
                                            std::int32_t link_slot, protocol::Frame frame) override;
  boost::asio::awaitable<bool> send_to_link(std::int64_t link_id, std::int32_t link_slot,
                                            protocol::Frame frame) override;
  bool send_to_link_now(std::int64_t link_id, std::int32_t link_slot,
                        protocol::Frame frame) override;
  boost::asio::awaitable<std::optional<std::string>> render_server_pong(std::string text) override;

private:
  std::weak_ptr<ServerLinkRuntime> runtime_;
  ProtocolLanguage language_;
};

} // namespace kestrum
