#include "extension/xkp_negotiation.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "protocol/extension/extension_text.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/extension/xkp_hash.hpp"

namespace kestrum {

namespace {

using protocol::MessageType;
using protocol::wire;

using protocol::XkpCode;

std::optional<XkpAccept> accept_slot(std::uint16_t code) noexcept {
  switch (static_cast<XkpCode>(code)) {
  case XkpCode::LargePayloads: return XkpAccept::LargePayloads;
  case XkpCode::Tls: return XkpAccept::Tls;
  case XkpCode::HashRequests: return XkpAccept::HashRequests;
  case XkpCode::Fingerprint: return XkpAccept::Fingerprint;
  case XkpCode::Compression: return XkpAccept::Compression;
  case XkpCode::ShareDone: return XkpAccept::ShareDone;
  case XkpCode::ShareTakeover: return XkpAccept::ShareTakeover;
  case XkpCode::PrivateMessageCopy: return XkpAccept::PrivateMessageCopy;
  case XkpCode::BackupStorage: return XkpAccept::BackupStorage;
  case XkpCode::SettingsQuery: return XkpAccept::SettingsQuery;
  case XkpCode::Utf8Text: return XkpAccept::Utf8Text;
  case XkpCode::Punch: return XkpAccept::Punch;
  default: return std::nullopt;
  }
}

} // namespace

std::optional<XkpNegotiation> negotiate_xkp_capabilities(std::string_view offer,
                                                         bool tls_permitted,
                                                         bool extended_permitted,
                                                         bool backup_enabled, bool ipv4_peer) {
  const auto parsed = protocol::parse_capability_offer(offer);
  if (!parsed) {
    return std::nullopt;
  }
  XkpNegotiation result;
  if (parsed->version == 0) {
    result.reply = protocol::Frame{wire(MessageType::CapabilityDecline),
                                   protocol::SharedBytes::copy_of("1")};
    return result;
  }
  const std::span<const std::uint16_t> offered(parsed->codes);
  const auto in_offer = [&](XkpCode code) {
    return std::find(offered.begin(), offered.end(), protocol::code_number(code)) != offered.end();
  };
  const auto acceptable = [&](std::uint16_t code) {
    switch (static_cast<XkpCode>(code)) {
    case XkpCode::LargePayloads:
    case XkpCode::HashFrames:
    case XkpCode::SettingsQuery:
    case XkpCode::Compression:
    case XkpCode::ShareDone:
    case XkpCode::Utf8Text:
    case XkpCode::PrivateMessageCopy:
      return true;
    case XkpCode::Fingerprint:
      return in_offer(XkpCode::HashFrames) && extended_permitted;
    case XkpCode::Tls:
      return tls_permitted;
    case XkpCode::ShareTakeover:
      return in_offer(XkpCode::ShareDone);
    case XkpCode::Punch:
      return ipv4_peer;
    case XkpCode::HashRequests:
      return in_offer(XkpCode::LargePayloads);
    case XkpCode::BackupStorage:
      return extended_permitted && backup_enabled && in_offer(XkpCode::LargePayloads) &&
             in_offer(XkpCode::HashRequests);
    case XkpCode::HashCapability:
      return in_offer(XkpCode::HashFrames);
    }
    return false;
  };

  std::vector<std::uint16_t> accepted;
  for (const std::uint16_t code : offered) {
    if (!acceptable(code) ||
        std::find(accepted.begin(), accepted.end(), code) != accepted.end()) {
      continue;
    }
    accepted.push_back(code);
    if (const auto slot = accept_slot(code)) {
      result.accept[static_cast<std::size_t>(*slot)] = 1;
    }
  }
  const auto was_accepted = [&](XkpCode code) {
    return std::find(accepted.begin(), accepted.end(), protocol::code_number(code)) !=
           accepted.end();
  };
  if (was_accepted(XkpCode::HashFrames)) {
    result.hash_on = 1;
    result.capability_mask = was_accepted(XkpCode::HashCapability) ? 1U : 0U;
  }
  result.reply = protocol::Frame{
      wire(MessageType::CapabilityAccept),
      protocol::SharedBytes::freeze(protocol::format_capability_list(1, accepted))};
  return result;
}

} // namespace kestrum
