#include "links/inbound/channel_messages.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async/blocking_pool.hpp"
#include "channels/records/channel_names.hpp"
#include "core/diagnostic_line.hpp"
#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"
#include "links/frames/link_payload_tokens.hpp"
#include "links/link_event_sinks.hpp"
#include "links/sync/link_sync_predicates.hpp"
#include "protocol/channels/channel_flags_line.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

void channel_degraded(std::string_view what) {
  DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED " + std::string(what)).emit();
}

// Nick and channel of a 400 or 401: exactly two fields, both non-empty.
std::optional<std::pair<std::string, std::string>>
member_fields(const InboundLinkMessage& message) {
  std::optional<std::vector<std::string>> fields =
      decode_payload_tokens(true, message.frame.payload.view());
  if (!fields || fields->size() != 2 || (*fields)[0].empty() || (*fields)[1].empty()) {
    return std::nullopt;
  }
  return std::pair{std::move((*fields)[0]), std::move((*fields)[1])};
}

// The other links' copies of a frame received directly from the peer; none when they
// cannot be prepared.
std::optional<std::vector<LinkDelivery>> prepare_relay(const InboundLinkContext& link,
                                                       const LinkFrame& frame) {
  ServerLinkRuntime& runtime = link.desk->runtime();
  auto guard = runtime.registry().lock();
  return guard->broadcast_with_exclusions(runtime.own_server_id().value_or(0), frame,
                                          link.server_name, link.dialect);
}

// Tells the joined user's own server, over the link the join came by, what this
// server's channel gave the user: an 8010 for operator rights, then an 8009 for voice,
// each naming this server and asking the receiver to pass the change on. The receiver
// applies it as any linked operator or voice change: a change it already knew is no
// change there and goes no further, so nothing comes back here but the echo of a change
// this server already holds, which ends here the same way.
void tell_grants_to_home_server(const InboundLinkContext& link, const InboundLinkMessage& message,
                                const std::pair<std::string, std::string>& member,
                                const ChannelGrantsToTell& grants) {
  ServerLinkRuntime& runtime = link.desk->runtime();
  const std::optional<std::int32_t> own = runtime.own_server_id();
  const auto tell = [&](MessageType type, std::string_view failure) {
    const bool sent = own && runtime.registry().lock()->send_to_server_id(
                                 message.origin, link.generation, *own,
                                 protocol::build_channel_flags_line(type, member.second,
                                                                    member.first, *own, true, 1));
    if (!sent) {
      channel_degraded(failure);
    }
  };
  if (grants.operator_rights) {
    tell(MessageType::ChannelPublicLine, "channel-operator-route");
  }
  if (grants.voice) {
    tell(MessageType::ChannelVoiceLine, "channel-voice-route");
  }
}

InboundVerdict apply_presence(const InboundLinkContext& link, const InboundLinkMessage& message,
                              const std::pair<std::string, std::string>& member, bool join) {
  const std::uint16_t type = join ? wire(MessageType::ChannelJoin) : wire(MessageType::ChannelPart);
  const std::shared_ptr<LinkInboundSink>& sink = link.desk->runtime().inbound();
  if (!sink) {
    log_link_frame_discarded(type, std::to_string(type) + "-not-applied");
    return InboundVerdict::Drop;
  }
  const auto applied =
      sink->apply_channel_presence(message.origin, static_cast<std::int64_t>(link.generation),
                                   member.first, member.second, join);
  if (!applied) {
    log_link_frame_discarded(type, std::to_string(type) + "-not-applied");
    return InboundVerdict::Drop;
  }
  // A part tells the user's server nothing, whatever it took away here.
  if (join && applied->grants.any()) {
    tell_grants_to_home_server(link, message, member, applied->grants);
  }
  return InboundVerdict::Forward;
}

InboundVerdict collect_definition(const InboundLinkContext& link, InboundSync& sync,
                                  const InboundLinkMessage& message,
                                  LinkChannelDefinition definition) {
  if (sync.phase > kSyncPhaseChannels) {
    log_link_frame_discarded(wire(MessageType::LinkChannelDefinition), "8008-out-of-order");
    return InboundVerdict::Drop;
  }
  sync.advance(kSyncPhaseChannels);
  const auto [entry, added] = sync.channel_members.try_emplace(definition.key);
  if (!added) {
    return InboundVerdict::Drop; // the first definition of a channel wins
  }
  entry->second.moderated = (definition.definition.modes & kLinkChannelModerated) != 0;
  std::string name = definition.definition.name;
  sync.channels.push_back(std::move(definition));
  if (!message.via_broadcast) {
    std::optional<std::vector<LinkDelivery>> relay = prepare_relay(link, message.frame);
    if (!relay) {
      log_link_frame_discarded(wire(MessageType::LinkChannelDefinition), "8008-forward-unprepared");
      return InboundVerdict::Drop;
    }
    sync.channel_relays.push_back(PendingSyncRelay{std::move(name), std::move(*relay)});
  }
  return InboundVerdict::Forward;
}

// Whether `keys` holds a pair naming the channel and the nick (link name and nick rules).
bool holds_pair(const std::set<ChannelMemberKey>& keys, std::string_view channel,
                std::string_view nick) {
  const std::optional<ChannelMemberKey> wanted = channel_member_key(channel, nick);
  return wanted && keys.contains(*wanted);
}

// Adds the pair to `pairs` and its key, when it has one, to `keys`.
void add_pair(std::vector<ChannelMemberPair>& pairs, std::set<ChannelMemberKey>& keys,
              ChannelMemberPair pair) {
  if (std::optional<ChannelMemberKey> key = channel_member_key(pair.channel, pair.nick)) {
    keys.insert(std::move(*key));
  }
  pairs.push_back(std::move(pair));
}

bool pair_acceptable(const InboundSync& sync, const protocol::ChannelFlagsLine& line,
                     std::int32_t origin, const std::string& key, std::string_view nick) {
  const std::optional<std::int32_t> handle = protocol::parse_strict_decimal(line.number);
  if (sync.phase != kSyncPhaseChannels || !line.flag_a || !line.flag_b || handle != origin) {
    return false;
  }
  const std::string lowered = encoding::unicode_lowercase(nick);
  const auto channel = sync.channel_members.find(key);
  if (channel == sync.channel_members.end() || !channel->second.moderated ||
      !channel->second.lowered.contains(lowered)) {
    return false;
  }
  const bool below_moderator = sync.low_level_nicks.contains(lowered);
  return below_moderator && !holds_pair(sync.operator_keys, key, nick);
}

} // namespace

InboundVerdict handle_channel_member(const InboundLinkContext& link, InboundSync* sync,
                                     const InboundLinkMessage& message) {
  std::optional<std::pair<std::string, std::string>> member = member_fields(message);
  if (!member) {
    log_link_frame_discarded(wire(MessageType::ChannelJoin), "400-unreadable");
    return InboundVerdict::Drop;
  }
  if (sync == nullptr) {
    if (!message.via_broadcast) {
      log_link_frame_discarded(wire(MessageType::ChannelJoin), "400-not-broadcast");
      return InboundVerdict::Drop;
    }
    return apply_presence(link, message, *member, true);
  }
  if (sync->phase != kSyncPhaseChannels) {
    log_link_frame_discarded(wire(MessageType::ChannelJoin), "400-out-of-order");
    return InboundVerdict::Drop;
  }
  auto key = validate_channel_name(member->second);
  if (!key) {
    log_link_frame_discarded(wire(MessageType::ChannelJoin), "400-unreadable");
    return InboundVerdict::Drop;
  }
  const auto members = sync->channel_members.find(*key);
  if (members == sync->channel_members.end()) {
    log_link_frame_discarded(wire(MessageType::ChannelJoin), "400-unknown-channel");
    return InboundVerdict::Drop;
  }
  if (members->second.lowered.insert(encoding::unicode_lowercase(member->first)).second) {
    members->second.nicks.push_back(std::move(member->first));
  }
  return InboundVerdict::Forward;
}

InboundVerdict hold_sync_channel_member(const InboundLinkContext& link, InboundSync& sync,
                                        const InboundLinkMessage& message,
                                        std::vector<LinkDelivery>& forward) {
  const InboundVerdict verdict = handle_channel_member(link, &sync, message);
  if (verdict == InboundVerdict::Forward && !forward.empty()) {
    if (std::optional<std::pair<std::string, std::string>> member = member_fields(message)) {
      sync.member_relays.push_back(PendingSyncRelay{std::move(member->first), std::move(forward)});
    }
    forward.clear();
  }
  return verdict;
}

InboundVerdict handle_channel_part(const InboundLinkContext& link, bool synced,
                                   const InboundLinkMessage& message) {
  if (!synced) {
    log_link_frame_discarded(wire(MessageType::ChannelPart), "401-before-sync");
    return InboundVerdict::Drop;
  }
  if (!decode_payload_tokens(true, message.frame.payload.view())) {
    log_link_frame_discarded(wire(MessageType::ChannelPart), "401-unreadable");
    return InboundVerdict::Drop;
  }
  if (!message.via_broadcast) {
    log_link_frame_discarded(wire(MessageType::ChannelPart), "401-not-broadcast");
    return InboundVerdict::Drop;
  }
  std::optional<std::pair<std::string, std::string>> member = member_fields(message);
  if (!member) {
    log_link_frame_discarded(wire(MessageType::ChannelPart), "401-unreadable");
    return InboundVerdict::Drop;
  }
  return apply_presence(link, message, *member, false);
}

asio::awaitable<InboundVerdict>
handle_channel_definition(InboundLinkContext link, InboundSync* sync, InboundLinkMessage message) {
  std::optional<LinkChannelDefinition> definition =
      decode_link_channel_definition(message.frame, link.dialect);
  if (!definition) {
    co_return InboundVerdict::Drop;
  }
  if (sync != nullptr) {
    co_return collect_definition(link, *sync, message, std::move(*definition));
  }
  const std::shared_ptr<LinkInboundSink> sink = link.desk->runtime().inbound();
  BlockingPool* pool = sink ? sink->handles().pool : nullptr;
  std::expected<bool, LinkSinkError> changed =
      std::unexpected(LinkSinkError::InboundChannelDefinition);
  if (pool != nullptr) {
    // A re-announcement carries the channel's settings, which apply to it as it is.
    definition->definition.apply_settings = true;
    auto apply = [sink, link_id = static_cast<std::int64_t>(link.generation),
                  channel = std::move(definition->definition)] {
      return sink->apply_channel_definition(link_id, channel);
    };
    changed = co_await pool->run(std::move(apply));
  }
  if (message.via_broadcast) {
    if (!changed) {
      log_link_frame_discarded(wire(MessageType::LinkChannelDefinition), "8008-not-applied");
    }
    co_return changed&&* changed ? InboundVerdict::Forward : InboundVerdict::Drop;
  }
  if (!changed) {
    channel_degraded("channel-resync-definition");
  } else if (*changed) {
    std::optional<std::vector<LinkDelivery>> relay = prepare_relay(link, message.frame);
    if (!relay) {
      channel_degraded("channel-resync-forward");
    } else {
      auto guard = link.desk->runtime().registry().lock();
      for (LinkDelivery& delivery : *relay) {
        guard->send_or_hold(delivery.server_name, delivery.generation, std::move(delivery.frame));
      }
    }
  }
  co_return InboundVerdict::Forward;
}

InboundVerdict handle_channel_pair(InboundSync& sync, const InboundLinkMessage& message) {
  const bool operator_pair = message.frame.is(MessageType::ChannelPublicLine);
  if (operator_pair != message.via_broadcast) {
    return InboundVerdict::Drop;
  }
  const std::optional<protocol::ChannelFlagsLine> line = protocol::decode_channel_flags_line(
      message.frame, operator_pair ? protocol::MessageType::ChannelPublicLine
                                   : protocol::MessageType::ChannelVoiceLine);
  if (!line || !encoding::is_valid_utf8(line->channel) || !encoding::is_valid_utf8(line->nick)) {
    return InboundVerdict::Drop;
  }
  auto key = validate_channel_name(line->channel);
  if (!key || !pair_acceptable(sync, *line, message.origin, *key, line->nick)) {
    return InboundVerdict::Drop;
  }
  ChannelMemberPair pair{std::string(line->channel), std::string(line->nick)};
  if (operator_pair) {
    // The list is scanned only when it holds the voice that goes.
    if (const std::optional<ChannelMemberKey> voice = channel_member_key(*key, line->nick);
        voice && sync.voice_keys.erase(*voice) != 0) {
      remove_channel_member(sync.channel_voices, *key, line->nick);
    }
    add_pair(sync.channel_operators, sync.operator_keys, std::move(pair));
  } else if (!holds_pair(sync.voice_keys, *key, line->nick)) {
    add_pair(sync.channel_voices, sync.voice_keys, std::move(pair));
  }
  return InboundVerdict::Drop;
}

} // namespace kestrum
