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

std::optional<XkpAccept> accept_slot(std::uint16_t code) noexcept {
  switch (code) {
  case 9203: return XkpAccept::X9203;
  case 9210: return XkpAccept::X9210;
  case 9274: return XkpAccept::X9274;
  case 9205: return XkpAccept::X9205;
  case 9230: return XkpAccept::X9230;
  case 9240: return XkpAccept::X9240;
  case 9260: return XkpAccept::X9260;
  case 9320: return XkpAccept::X9320;
  case 9330: return XkpAccept::X9330;
  case 9207: return XkpAccept::X9207;
  case 9290: return XkpAccept::X9290;
  case 9270: return XkpAccept::X9270;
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
  const auto in_offer = [&](std::uint16_t code) {
    return std::find(offered.begin(), offered.end(), code) != offered.end();
  };
  const auto acceptable = [&](std::uint16_t code) {
    switch (code) {
    case 9203: case 9204: case 9207: case 9230: case 9240: case 9290: case 9320:
      return true;
    case 9205: return in_offer(9204) && extended_permitted;
    case 9210: return tls_permitted;
    case 9260: return in_offer(9240);
    case 9270: return ipv4_peer;
    case 9274: return in_offer(9203);
    case 9330: return extended_permitted && backup_enabled && in_offer(9203) && in_offer(9274);
    case protocol::kXkpCapabilityHashFrames: return in_offer(9204);
    default: return false;
    }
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
  const auto was_accepted = [&](std::uint16_t code) {
    return std::find(accepted.begin(), accepted.end(), code) != accepted.end();
  };
  if (was_accepted(9204)) {
    result.hash_on = 1;
    result.capability_mask = was_accepted(protocol::kXkpCapabilityHashFrames) ? 1U : 0U;
  }
  result.reply = protocol::Frame{
      wire(MessageType::CapabilityAccept),
      protocol::SharedBytes::freeze(protocol::format_capability_list(1, accepted))};
  return result;
}

} // namespace kestrum
