// The sending operations of ServerLinkRuntime (ops 10 to 18, 20 and 21, and the wallop
// relay): each builds its frames, then queues them on the link sessions under one hold
// of the registry lock.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "channels/channel_link_relay.hpp"
#include "encoding/utf8.hpp"
#include "links/frames/link_channel_definition.hpp"
#include "links/frames/link_frame_writer.hpp"
#include "links/link_event_sinks.hpp"
#include "links/link_text_formatting.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "protocol/channels/channel_flags_line.hpp"
#include "protocol/links/link_envelope.hpp"
#include "protocol/links/link_ping.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

using protocol::MessageType;

namespace asio = boost::asio;

namespace {

std::unexpected<LinkBroadcastError> fail(LinkBroadcastError error) {
  return std::unexpected(error);
}

// The longest prefix of `text` of at most `room` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t room) {
  if (text.size() <= room) {
    return text;
  }
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) {
    --cut;
  }
  return text.substr(0, cut);
}

// Whether a wallop, an announcement or a cloak: texts a reader still makes sense of when
// their tail is lost.
bool may_be_cut(std::uint16_t message_type) {
  return message_type == wire(MessageType::Wallop) || message_type == wire(MessageType::Announce) ||
         message_type == wire(MessageType::Cloak);
}

// Whether any link could take a message now: a server id route, or a session that is
// handshaking, syncing or synchronized with an outgoing queue.
bool has_receiving_link(const LinkRegistry& registry) {
  if (!registry.topology().id_routes().empty()) {
    return true;
  }
  for (const auto& [name, session] : registry.sessions()) {
    const bool live = session.state == LinkSessionState::Handshaking ||
                      session.state == LinkSessionState::Syncing ||
                      session.state == LinkSessionState::Synchronized;
    if (live && session.outbox) {
      return true;
    }
  }
  return false;
}

std::optional<LinkFrame> text_frame(std::uint16_t message_type, std::string text) {
  return make_link_frame(message_type, protocol::SharedBytes::freeze(std::move(text)));
}

// The operator notice 8015 "404 <category> <text>"; none when its payload would exceed
// `limit`.
std::optional<LinkFrame> operator_notice_frame(std::uint8_t category, std::string_view text,
                                               std::size_t limit) {
  std::expected<protocol::Frame, protocol::LinkEncodeError> notice =
      protocol::encode_link_notice(category, text, limit);
  if (!notice) {
    return std::nullopt;
  }
  return make_link_frame(notice->message_type, std::move(notice->payload));
}

// Whether a link of `dialect` takes filename block lists, as its first sync does.
bool takes_block_lists(LinkDialect dialect) {
  return dialect == LinkDialect::RozuzUdo24 || dialect == LinkDialect::Kestrum;
}

// Envelopes every frame and queues them on every live session in its dialect's form, target
// by target in frame order; the number of sessions, or none (nothing queued) on an envelope
// that does not fit.
std::optional<std::size_t> flood_frames(LinkRegistry& registry, std::int32_t origin,
                                        std::span<const LinkFrame> frames, std::uint8_t flag) {
  std::optional<LinkFlood> flood = registry.flood_deliveries(origin, frames);
  if (!flood) {
    return std::nullopt;
  }
  for (LinkDelivery& delivery : flood->deliveries) {
    registry.send_or_hold(delivery.server_name, delivery.generation, std::move(delivery.frame), flag);
  }
  return flood->sessions;
}

LinkRelayResult broadcast_frames(LinkRegistry& registry, std::int32_t origin,
                                 std::span<const LinkFrame> frames, std::uint8_t flag) {
  if (!flood_frames(registry, origin, frames, flag)) {
    return fail(LinkBroadcastError::PayloadTooLarge);
  }
  return {};
}

// Runs `relay` on the held registry with this server's id `own`, only while some link
// could take what it sends: with none, nothing is built and the relay succeeds.
template <class Relay>
LinkRelayResult relay_to_receiving_links(std::optional<std::int32_t> own,
                                         SharedLinkRegistry& shared, Relay relay) {
  if (!own) {
    return fail(LinkBroadcastError::RuntimeUnavailable);
  }
  auto guard = shared.lock();
  if (!has_receiving_link(*guard)) {
    return {};
  }
  return relay(*guard, *own);
}

} // namespace

LinkRelayResult ServerLinkRuntime::broadcast_frame(const LinkFrame& frame, std::uint8_t flag) {
  const std::optional<std::int32_t> own = own_server_id();
  if (!own) {
    return fail(LinkBroadcastError::RuntimeUnavailable);
  }
  auto guard = registry_->lock();
  return broadcast_frames(*guard, *own, std::span(&frame, 1), flag);
}

LinkRelayResult ServerLinkRuntime::privileged_now(std::uint16_t message_type, std::string_view name,
                                                  std::string_view payload, std::uint8_t flag) {
  if (flag == 1) {
    return {};
  }
  return relay_to_receiving_links(
      own_server_id(), *registry_,
      [&](LinkRegistry& registry, std::int32_t own) -> LinkRelayResult {
        if (!encoding::is_valid_utf8(name) || !encoding::is_valid_utf8(payload)) {
          return fail(LinkBroadcastError::EncodingUnavailable);
        }
        // What the 8003 envelope leaves, less the name and its space.
        const std::size_t room =
            protocol::room_in_routed_frame(message_type, own, registry.link_frame_limit());
        const std::size_t used = name.size() + 1;
        const std::string_view kept = utf8_prefix(payload, room > used ? room - used : 0);
        if ((!payload.empty() && kept.empty()) ||
            (kept.size() < payload.size() && !may_be_cut(message_type))) {
          return fail(LinkBroadcastError::PayloadTooLarge);
        }
        const std::optional<LinkFrame> frame =
            text_frame(message_type, join_with_space(name, kept));
        if (!frame) {
          return fail(LinkBroadcastError::PayloadTooLarge);
        }
        return broadcast_frames(registry, own, std::span(&*frame, 1), flag);
      });
}

// ---- The operations --------------------------------------------------------------------

asio::awaitable<LinkRelayResult>
ServerLinkRuntime::relay_user_command(std::uint16_t message_type, std::string actor,
                                      std::string command, bool utf8, std::uint8_t flag) {
  auto encoded = protocol::encode_session_text_strict(utf8, command);
  if (!encoded) {
    co_return fail(LinkBroadcastError::EncodingUnavailable);
  }
  co_return co_await relay_privileged(message_type, std::move(actor), std::move(*encoded), flag);
}

asio::awaitable<LinkRelayResult> ServerLinkRuntime::relay_server_notice(std::uint8_t category,
                                                                        std::string text) {
  auto work = [this, category, text = std::move(text)]() -> asio::awaitable<LinkRelayResult> {
    const std::size_t limit = registry_->lock()->link_frame_limit();
    const std::optional<LinkFrame> frame = operator_notice_frame(category, text, limit);
    if (!frame) {
      co_return fail(LinkBroadcastError::PayloadTooLarge);
    }
    co_return broadcast_frame(*frame, 0);
  };
  co_return co_await hand_off_link_work(std::move(work));
}

asio::awaitable<std::uint64_t> ServerLinkRuntime::relay_wallop(std::string text, std::uint64_t limit) {
  const std::size_t fits = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX));
  std::optional<LinkFrame> frame = operator_notice_frame(0, text, fits);
  if (!frame) {
    co_return 0; // a wallop that does not fit is not relayed, and not reported either
  }
  auto work = [this, frame = std::move(*frame)]() -> asio::awaitable<std::uint64_t> {
    co_return broadcast_wallop_frame(frame);
  };
  co_return co_await hand_off_link_work(std::move(work));
}

std::uint64_t ServerLinkRuntime::broadcast_wallop_frame(const LinkFrame& frame) {
  const std::optional<std::int32_t> own = own_server_id();
  if (!own) {
    return 0;
  }
  auto guard = registry_->lock();
  return flood_frames(*guard, *own, std::span(&frame, 1), 0).value_or(0);
}

asio::awaitable<LinkRelayResult> ServerLinkRuntime::relay_link_name(std::string name) {
  std::string payload;
  co_return co_await relay_privileged(wire(MessageType::LinkNameMessage), std::move(name),
                                      std::move(payload), 2);
}

asio::awaitable<LinkRelayResult>
ServerLinkRuntime::relay_channel_membership(ChannelMembershipRelay relay) {
  auto work = [this, relay = std::move(relay)]() -> asio::awaitable<LinkRelayResult> {
    if (relay.channels &&
        !channel_membership_unchanged(*relay.channels, relay.channel, relay.nick, relay.joined)) {
      co_return LinkRelayResult{}; // stale: neither the links nor the guild hear of it
    }
    LinkRelayResult result = relay_membership_frames(relay);
    if (relay.guild) {
      relay_channel_membership_to_guild(*relay.guild, relay.sessions.get(), relay.joined,
                                        relay.nick, relay.channel);
    }
    co_return result;
  };
  co_return co_await hand_off_link_work(std::move(work));
}

LinkRelayResult ServerLinkRuntime::relay_membership_frames(const ChannelMembershipRelay& relay) {
  return relay_to_receiving_links(
      own_server_id(), *registry_,
      [&](LinkRegistry& registry, std::int32_t own) -> LinkRelayResult {
        LinkPayloadWriter writer(true);
        writer.push_text_bytes(relay.nick);
        writer.push_text_bytes(relay.channel);
        std::optional<LinkFrame> membership = std::move(writer).into_frame(
            relay.joined ? wire(MessageType::ChannelJoin) : wire(MessageType::ChannelPart));
        if (!membership) {
          return fail(LinkBroadcastError::EncodingUnavailable);
        }
        std::vector<LinkFrame> frames{std::move(*membership)};
        if (relay.joined && relay.public_state) {
          frames.push_back(protocol::build_channel_flags_line(
              protocol::MessageType::ChannelPublicLine, relay.channel, relay.nick, own, true, 0));
        }
        if (relay.joined && relay.voice) {
          frames.push_back(protocol::build_channel_flags_line(
              protocol::MessageType::ChannelVoiceLine, relay.channel, relay.nick, own, true, 0));
        }
        return broadcast_frames(registry, own, frames, 0);
      });
}

asio::awaitable<LinkRelayResult>
ServerLinkRuntime::relay_block_list(std::vector<std::string> rules) {
  if (!settings().sync_blocks) {
    co_return LinkRelayResult{};
  }
  auto work = [this, rules = std::move(rules)]() -> asio::awaitable<LinkRelayResult> {
    co_return block_list_now(rules);
  };
  co_return co_await hand_off_link_work(std::move(work));
}

LinkRelayResult ServerLinkRuntime::block_list_now(std::span<const std::string> rules) {
  return relay_to_receiving_links(
      own_server_id(), *registry_,
      [&](LinkRegistry& registry, std::int32_t own) -> LinkRelayResult {
        std::vector<LinkFrame> frames;
        frames.reserve(rules.size() + 1);
        std::optional<LinkFrame> clear = text_frame(wire(MessageType::LinkBlockMarker), {});
        if (!clear) {
          return fail(LinkBroadcastError::PayloadTooLarge);
        }
        frames.push_back(std::move(*clear));
        for (const std::string& rule : rules) {
          // The rule is the whole payload, unquoted: the receiver reads it so.
          std::optional<LinkFrame> frame = text_frame(wire(MessageType::LinkBlockRule), rule);
          if (!frame) {
            return fail(LinkBroadcastError::PayloadTooLarge);
          }
          frames.push_back(std::move(*frame));
        }
        std::optional<LinkFlood> flood = registry.flood_deliveries(own, frames);
        if (!flood) {
          return fail(LinkBroadcastError::PayloadTooLarge);
        }
        for (LinkDelivery& delivery : flood->deliveries) {
          const LinkSession* session = registry.session(delivery.server_name);
          if (session != nullptr && takes_block_lists(session->dialect)) {
            registry.send_or_hold(delivery.server_name, delivery.generation,
                                  std::move(delivery.frame));
          }
        }
        return {};
      });
}

bool ServerLinkRuntime::announce_channels_now(std::span<const ChannelSyncEntry> channels,
                                              std::string_view excluded) {
  const std::optional<std::int32_t> own = own_server_id();
  if (!own) {
    return false;
  }
  std::vector<LinkFrame> frames;
  frames.reserve(channels.size());
  for (const ChannelSyncEntry& channel : channels) {
    std::optional<LinkFrame> frame = link_channel_definition_frame(channel);
    if (!frame) {
      return false;
    }
    frames.push_back(std::move(*frame));
  }
  auto guard = registry_->lock();
  std::optional<LinkFlood> flood = guard->flood_deliveries(*own, frames);
  if (!flood) {
    return false;
  }
  for (LinkDelivery& delivery : flood->deliveries) {
    if (delivery.server_name != excluded) {
      guard->send_or_hold(delivery.server_name, delivery.generation, std::move(delivery.frame));
    }
  }
  return true;
}

asio::awaitable<LinkRelayResult> ServerLinkRuntime::relay_channel_definition(std::string channel) {
  auto work = [this, channel = std::move(channel)]() -> asio::awaitable<LinkRelayResult> {
    const std::vector<ChannelSyncEntry> entries =
        inbound_ ? inbound_->channel_entries(std::span(&channel, 1)) : std::vector<ChannelSyncEntry>{};
    if (!entries.empty() && !announce_channels_now(entries, {})) {
      co_return fail(LinkBroadcastError::PayloadTooLarge);
    }
    co_return LinkRelayResult{};
  };
  co_return co_await hand_off_link_work(std::move(work));
}

asio::awaitable<LinkRelayResult> ServerLinkRuntime::relay_privileged(std::uint16_t message_type,
                                                                     std::string name,
                                                                     std::string payload,
                                                                     std::uint8_t flag) {
  // With no link to take it the job would send nothing: answered here, not queued behind
  // the logins, so a line of channel text costs its sender no wait for the relay (one
  // such wait per line ends a sender's burst of lines, and its recipients then write
  // every line on its own).
  if (flag == 1 || (own_server_id() && !has_receiving_link(*registry_->lock()))) {
    co_return LinkRelayResult{};
  }
  auto work = [this, message_type, name = std::move(name), payload = std::move(payload),
               flag]() -> asio::awaitable<LinkRelayResult> {
    co_return privileged_now(message_type, name, payload, flag);
  };
  co_return co_await hand_off_link_work(std::move(work));
}

asio::awaitable<bool> ServerLinkRuntime::send_link_ping(std::vector<LinkRef> targets,
                                                        std::int32_t n) {
  const std::optional<std::int32_t> own = own_server_id();
  if (!own || *own == 0 || n == 0) {
    co_return false;
  }
  // The count travels as an unsigned 32-bit number (what the receiving decoder reads): a
  // ping stamp is the low 32 bits of a millisecond clock, which pass 2^31 after about 25
  // days and would otherwise go out negative and be refused as malformed.
  const std::optional<protocol::Frame> ping =
      protocol::encode_link_ping(static_cast<std::uint32_t>(*own), static_cast<std::uint32_t>(n));
  const std::optional<LinkFrame> frame =
      ping ? make_link_frame(ping->message_type, ping->payload) : std::nullopt;
  if (!frame) {
    co_return false;
  }
  bool failed = false;
  auto guard = registry_->lock();
  for (const LinkRef& target : targets) {
    failed = !guard->send_to_server_id(target.server_id, target.generation, *own, *frame) || failed;
  }
  co_return failed;
}

asio::awaitable<bool> ServerLinkRuntime::send_link_ping_all(std::vector<LinkRef> targets,
                                                            std::int32_t n, std::string first,
                                                            std::string second) {
  const std::optional<std::int32_t> own = own_server_id();
  if (!own) {
    co_return false;
  }
  bool failed = false;
  auto guard = registry_->lock();
  for (const LinkRef& target : targets) {
    // UTF-8 texts for a synchronized link, CP932 for one that is not.
    const bool utf8 = guard->link_synchronized(target.server_id, target.generation);
    auto first_bytes = protocol::encode_session_text_strict(utf8, first);
    auto second_bytes = protocol::encode_session_text_strict(utf8, second);
    if (*own == 0 || n == 0 || first.empty() || !first_bytes || !second_bytes) {
      failed = true;
      continue;
    }
    // The texts travel as the ping-all pair, so the echo that comes back names the
    // requester again (the receiving decoder reads them only after "pingall").
    const std::optional<LinkFrame> frame =
        protocol::encode_link_ping_all(static_cast<std::uint32_t>(*own),
                                       static_cast<std::uint32_t>(n), *first_bytes, *second_bytes);
    if (!frame || !guard->send_to_server_id(target.server_id, target.generation, *own, *frame)) {
      failed = true;
    }
  }
  co_return failed;
}

} // namespace kestrum
