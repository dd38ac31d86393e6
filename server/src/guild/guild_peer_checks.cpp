#include "guild/guild_peer_checks.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "encoding/ascii_case.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {

using protocol::MessageType;
using protocol::wire;

namespace {

using protocol::CapabilityCode;

enum : std::uint8_t { kMalformed = 6, kNotAllowed = 8, kWrongOrigin = 14 };

// The capability a message family needs; none for the session's own messages.
std::optional<CapabilityCode> needed_capability(std::uint16_t type, std::span<const CapabilityCode> capabilities) {
  if (type >= wire(MessageType::GuildChannelJoin) && type <= wire(MessageType::GuildChannelTopic)) {
    return CapabilityCode::Chat;
  }
  if (type == wire(MessageType::GuildPrivateMessage) ||
      type == wire(MessageType::GuildPrivateMessageFailure)) {
    return CapabilityCode::Im;
  }
  if (type == wire(MessageType::GuildQueryCancel)) {
    return holds_capability(capabilities, CapabilityCode::Search) ? CapabilityCode::Search
                                                                  : CapabilityCode::Browse;
  }
  if (type >= wire(MessageType::GuildBrowseRequest) && type <= wire(MessageType::GuildBrowseEnd)) {
    return CapabilityCode::Browse;
  }
  if (type >= wire(MessageType::GuildSearchRequest) && type <= wire(MessageType::GuildSearchEnd)) {
    return CapabilityCode::Search;
  }
  if (type >= wire(MessageType::GuildDownloadRequest) &&
      type <= wire(MessageType::GuildUploadFailed)) {
    return CapabilityCode::Xfer;
  }
  return std::nullopt;
}

std::optional<std::string_view> acting_nick(const protocol::GuildMessage& message) {
  return std::visit(
      [](const auto& m) -> std::optional<std::string_view> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, protocol::GuildChannelJoin> || std::is_same_v<M, protocol::GuildChannelPart> ||
                      std::is_same_v<M, protocol::GuildChannelText> ||
                      std::is_same_v<M, protocol::GuildChannelEmote> ||
                      std::is_same_v<M, protocol::GuildRelayedMessage>) {
          return m.nick;
        } else if constexpr (std::is_same_v<M, protocol::GuildPrivateMessage> ||
                             std::is_same_v<M, protocol::GuildDownloadRequest> ||
                             std::is_same_v<M, protocol::GuildFirewalledDownloadRequest>) {
          return m.from;
        } else if constexpr (std::is_same_v<M, protocol::GuildDownloadAck> ||
                             std::is_same_v<M, protocol::GuildFirewalledDownloadAck>) {
          return m.entry.nick;
        } else {
          return std::nullopt;
        }
      },
      message);
}

std::string_view origin_of(const protocol::GuildMessage& message) {
  return std::visit(
      [](const auto& m) -> std::string_view {
        if constexpr (requires { m.srv; }) {
          return m.srv;
        } else {
          return {};
        }
      },
      message);
}

GuildFrameVerdict answer(std::uint16_t type, std::uint8_t code) {
  return GuildFrameVerdict{GuildFrameVerdict::Kind::Answer, type, code, std::nullopt};
}

} // namespace

GuildFrameVerdict check_guild_frame(const protocol::GuildFrameOutcome& outcome, std::string_view peer_hostname,
                                    std::span<const CapabilityCode> capabilities) {
  if (const auto* unknown = std::get_if<protocol::GuildUnknownType>(&outcome)) {
    return answer(unknown->type, kNotAllowed);
  }
  if (const auto* malformed = std::get_if<protocol::GuildMalformed>(&outcome)) {
    return answer(malformed->type, kMalformed);
  }
  const auto* message = std::get_if<protocol::GuildMessage>(&outcome);
  if (message == nullptr) {
    return {};
  }
  const std::uint16_t type = protocol::message_type(*message);
  if (type <= wire(MessageType::GuildProofReply)) {
    return answer(type, kNotAllowed);
  }
  if (std::holds_alternative<protocol::GuildPing>(*message) || std::holds_alternative<protocol::GuildPong>(*message) ||
      std::holds_alternative<protocol::GuildClose>(*message) ||
      std::holds_alternative<protocol::GuildPeerError>(*message)) {
    return GuildFrameVerdict{GuildFrameVerdict::Kind::Session, type, 0, std::nullopt};
  }
  if (!encoding::ascii_iequals(origin_of(*message), peer_hostname)) {
    return answer(type, kWrongOrigin);
  }
  if (const auto needs = needed_capability(type, capabilities);
      needs && !holds_capability(capabilities, *needs)) {
    return answer(type, kNotAllowed);
  }
  return GuildFrameVerdict{GuildFrameVerdict::Kind::Proceed, type, 0, acting_nick(*message)};
}

std::optional<CapabilityCode> relay_capability(std::uint16_t opennap_type) noexcept {
  switch (opennap_type) {
  case wire(MessageType::ChannelInvite): return CapabilityCode::Chat;
  case wire(MessageType::QueueLimit):
  case wire(MessageType::DataPortError): return CapabilityCode::Xfer;
  case wire(MessageType::DirectBrowseRequest):
  case wire(MessageType::DirectBrowseAccept): return CapabilityCode::Browse;
  case wire(MessageType::UserPing):
  case wire(MessageType::UserPong): return CapabilityCode::Im;
  default: return std::nullopt;
  }
}

bool holds_capability(std::span<const CapabilityCode> capabilities, CapabilityCode code) noexcept {
  return std::find(capabilities.begin(), capabilities.end(), code) != capabilities.end();
}

} // namespace kestrum
