#pragma once

// Guild services for the guild benches: one named as a server is, over a session
// registry and no linked users, and its peers as stored rows.

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "async/wake_bell.hpp"
#include "delivery/directory/user_directory.hpp"
#include "guild/guild_peer_sender.hpp"
#include "guild/guild_service.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_registry.hpp"

namespace kestrum::bench {

class NoLinkedUsers final : public UserDirectory {
public:
  std::optional<NetworkUserView> lookup_network_user(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<RemoteLocation> remote_locations(std::string_view) const override { return {}; }
  UserPresence find_user_presence(std::string_view) const override { return {}; }
};

inline std::shared_ptr<GuildService> guild_named(std::string name,
                                                 std::shared_ptr<SessionRegistry> sessions) {
  GuildServiceParts parts;
  parts.identity = GuildIdentity{std::move(name), ""};
  parts.sessions = std::move(sessions);
  parts.directory = std::make_shared<NoLinkedUsers>();
  return std::make_shared<GuildService>(std::move(parts));
}

// A stored, enabled peer `hostname` of `guild`.
inline void add_guild_peer(GuildService& guild, boost::asio::io_context& io,
                           const std::string& hostname) {
  GuildPeerEntry entry;
  entry.config.hostname = hostname;
  entry.config.enabled = true;
  entry.config.port = 1;
  entry.wake = std::make_shared<WakeBell>(io.get_executor());
  const std::lock_guard lock(guild.peer_table().mutex);
  guild.peer_table().entries.insert_or_assign(hostname, std::move(entry));
}

// Takes the frames a sender holds, cut as the peer's reader would cut them; the queue's
// bytes are given back as the writer gives them back.
inline std::vector<protocol::Frame> take_guild_frames(const GuildPeerSender& sender) {
  protocol::FrameDecoder decoder = protocol::FrameDecoder::create(protocol::FrameLimits{}).value();
  std::vector<protocol::Frame> frames;
  const std::lock_guard lock(sender.queue()->mutex);
  for (const protocol::SharedBytes& bytes : sender.queue()->frames) {
    sender.queue()->queued_bytes.fetch_sub(bytes.size());
    if (!decoder.feed(bytes.view())) {
      throw std::runtime_error("a frame did not decode");
    }
    while (auto frame = decoder.decode().value()) {
      frames.push_back(std::move(*frame));
    }
  }
  sender.queue()->frames.clear();
  return frames;
}

} // namespace kestrum::bench
