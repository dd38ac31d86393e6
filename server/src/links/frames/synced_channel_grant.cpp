#include "links/frames/synced_channel_grant.hpp"

#include <string>

#include "protocol/channels/channel_flags_line.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/links/link_user_state.hpp"

namespace kestrum {

namespace {

constexpr std::string_view kSyncedMark = "1";

} // namespace

LinkFrame synced_channel_grant(bool operator_rights, std::string_view channel,
                               std::string_view nick, std::int32_t handle) {
  const LinkFrame grant = protocol::build_channel_flags_line(
      operator_rights ? MessageType::ChannelPublicLine : MessageType::ChannelVoiceLine, channel,
      nick, handle, true, 0);
  std::string payload;
  payload.reserve(grant.payload.view().size() + protocol::kLinkExtensionMarker.size() + 2 +
                  kSyncedMark.size());
  payload += grant.payload.view();
  payload += ' ';
  payload += protocol::kLinkExtensionMarker;
  payload += ' ';
  payload += kSyncedMark;
  return LinkFrame{grant.message_type, protocol::SharedBytes::freeze(std::move(payload))};
}

bool is_synced_channel_grant(const LinkFrame& frame) {
  if (!frame.is(MessageType::ChannelPublicLine) && !frame.is(MessageType::ChannelVoiceLine)) {
    return false;
  }
  const std::string_view payload = frame.payload.view();
  const protocol::TokenList tokens = protocol::tokenize_payload(payload);
  return tokens.size() > kChannelGrantMarkerField + 1 &&
         tokens[kChannelGrantMarkerField].in(payload) == protocol::kLinkExtensionMarker &&
         tokens[kChannelGrantMarkerField + 1].in(payload) == kSyncedMark;
}

} // namespace kestrum
