#pragma once

// The link side of the benchmarks that run a hub's links in one process: a peer server's
// publication and the bytes it writes, a hub runtime with nothing but its registry, and a
// neighbour's session taken through the link login as far as its sync (or through it), as
// the login would leave it. What these steps answer is not looked at: a bench starts from a fresh
// registry, where each of them is taken.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "links/frames/server_publication.hpp"
#include "links/local_link_identity.hpp"
#include "links/registry/link_registry.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/links/link_envelope.hpp"

namespace kestrum::bench {

// One frame as a peer server writes it: big-endian length and type, then the payload.
inline std::string peer_frame_bytes(std::uint16_t type, std::string_view payload) {
  std::string out{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xFF),
                  static_cast<char>(type >> 8), static_cast<char>(type & 0xFF)};
  out.append(payload);
  return out;
}

// `inner` enveloped (8003) from the server `origin`, as a peer server writes it.
inline std::string peer_enveloped_bytes(std::int32_t origin, const protocol::Frame& inner) {
  auto envelope = protocol::encode_link_message_8003(origin, inner, protocol::kWireMaxPayload);
  return peer_frame_bytes(8003, envelope->payload.view());
}

// The publication of the server `host` (`id`, reached through `parent`) running `software`.
inline ServerPublication peer_server_publication(std::string host, std::int32_t id, std::int32_t parent,
                                                 std::string software) {
  ServerPublication publication;
  publication.host = std::move(host);
  publication.first_text = std::move(software);
  publication.second_text = publication.host;
  publication.server_id = id;
  publication.parent_id = parent;
  publication.port = 8888;
  publication.available = 1;
  publication.extension_flag = 1;
  return publication;
}

// The link runtime of server `id` on `io` over the stores and sinks of `parts`: its registry
// takes frames up to the wire's payload limit, and it holds its own handle.
inline std::shared_ptr<ServerLinkRuntime> started_link_runtime(boost::asio::io_context& io, std::int32_t id,
                                                               ServerLinkRuntimeParts parts) {
  parts.executor = io.get_executor();
  parts.registry = LinkRegistryConfig{id, protocol::kWireMaxPayload, {}};
  auto runtime = std::make_shared<ServerLinkRuntime>(std::move(parts));
  runtime->install_self_handle(runtime);
  return runtime;
}

// The link runtime of "hub.example" (server id 7) on `io`: its registry alone, no stores
// or sinks.
inline std::shared_ptr<ServerLinkRuntime> bare_hub_runtime(boost::asio::io_context& io) {
  ServerLinkRuntimeParts parts;
  parts.identity = LocalLinkIdentity::create("Kestrum 1.3", "19", 7, "hub.example", "").value();
  return started_link_runtime(io, 7, std::move(parts));
}

// The neighbour `name`, announced as `id`, with the session `start` opened and taken
// through the handshake into its sync.
inline void begin_neighbour_sync(LinkRegistryGuard& guard, const std::string& name, std::int32_t id,
                                 LinkSessionStart start) {
  const std::uint64_t generation = start.generation;
  guard->topology().add_neighbour(name);
  (void)guard->topology().set_announced_id(name, id);
  (void)guard->open_session(name, std::move(start));
  (void)guard->begin_handshake(name, generation);
  (void)guard->begin_sync(name, generation);
}

// The same, and the sync committed: the neighbour's link is synchronized.
inline void add_synchronized_neighbour(SharedLinkRegistry& registry, const std::string& name,
                                       std::int32_t id, LinkSessionStart start) {
  auto guard = registry.lock();
  begin_neighbour_sync(guard, name, id, std::move(start));
  SyncCommitRequest request;
  request.guard_token = guard.token();
  request.server_name = name;
  request.topology = guard->topology();
  (void)commit_synchronization(std::move(guard), std::move(request));
}

} // namespace kestrum::bench
