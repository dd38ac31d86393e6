/*
 * Builds link frames, turns them into wire bytes in a link's header order, and converts payloads
 * between UTF-8 and CP932 at the edge of a link. Encoding first produces the little-endian form
 * and swaps the header afterwards, so both orders go through one set of size checks. The
 * transcoders rebuild a frame only when its payload needs conversion.
 */
#include "links/frames/link_frame.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "encoding/utf8.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

namespace {

// The message types the initial sync wraps in an 8003 envelope, in ascending order.
constexpr std::array<std::uint16_t, 12> kSyncEnvelopeTypes = {
    wire(MessageType::ServerStats), wire(MessageType::ChannelJoin),
    wire(MessageType::ChannelPublicLine), wire(MessageType::LinkServerPublication),
    wire(MessageType::LinkBanMarker), wire(MessageType::LinkBanRow),
    wire(MessageType::LinkRegisteredMarker), wire(MessageType::LinkRegisteredRow),
    wire(MessageType::LinkServerUnlink), wire(MessageType::LinkServerAlias),
    wire(MessageType::LinkBlockMarker), wire(MessageType::LinkBlockRule),
};

} // namespace

std::optional<LinkFrame> make_link_frame(std::uint16_t message_type,
                                         protocol::SharedBytes payload) {
  if (payload.size() > protocol::kWireMaxPayload) {
    return std::nullopt;
  }
  return LinkFrame{message_type, std::move(payload)};
}

std::expected<protocol::SharedBytes, protocol::FrameCodecError>
encode_link_frame(const LinkFrame& frame, std::size_t max_payload, bool big_endian) {
  auto encoded = protocol::encode_frame(frame, max_payload);
  // A failed encoding has no bytes to swap, and the little-endian form is already final.
  if (!encoded || !big_endian) {
    return encoded;
  }
  // The view is read-only, so the swap works on a copy of its own.
  std::string swapped(encoded->view());
  // Each header word is swapped within itself: length 5 and type 8003 go from 05 00 43 1F to 00 05
  // 1F 43. Even an empty payload has these four bytes in front of it.
  std::swap(swapped[0], swapped[1]);
  std::swap(swapped[2], swapped[3]);
  return protocol::SharedBytes::freeze(std::move(swapped));
}

std::optional<protocol::SharedBytes> encode_new_link_frame(std::uint16_t message_type,
                                                           protocol::SharedBytes payload,
                                                           std::size_t max_payload, bool big_endian) {
  const std::optional<LinkFrame> frame = make_link_frame(message_type, std::move(payload));
  if (!frame) {
    return std::nullopt;
  }
  auto bytes = encode_link_frame(*frame, max_payload, big_endian);
  if (!bytes) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

bool is_link_sync_envelope_type(std::uint16_t message_type) noexcept {
  // The search relies on the table's ascending order; an entry added out of place could hide
  // itself or others.
  return std::binary_search(kSyncEnvelopeTypes.begin(), kSyncEnvelopeTypes.end(), message_type);
}

LinkFrame transcode_frame_for_link(const LinkFrame& frame, bool utf8) {
  const std::string_view payload = frame.payload.view();
  if (utf8 || encoding::is_ascii_text(payload)) {
    return frame;
  }
  // Malformed UTF-8 is replaced before the CP932 step, so a stray byte reaches the peer as '?',
  // CP932 having no U+FFFD.
  const std::string text = protocol::decode_session_text_lossy(true, payload);
  return LinkFrame{frame.message_type, protocol::encode_session_bytes(text, false)};
}

// The converted payload can be longer than the one read: a half-width katakana takes one byte in
// CP932 and three in UTF-8.
LinkFrame transcode_frame_from_link(LinkFrame frame, bool utf8) {
  const std::string_view payload = frame.payload.view();
  if (utf8 || encoding::is_ascii_text(payload)) {
    return frame;
  }
  std::string text = protocol::decode_session_text_lossy(false, payload);
  return LinkFrame{frame.message_type, protocol::SharedBytes::freeze(std::move(text))};
}

void log_link_frame_discarded(std::uint16_t message_type, std::string_view error_id) {
  DiagnosticLine("KESTRUM_SERVER_LINK_FRAME_DISCARDED")
      .field("code", message_type)
      .field("error_id", error_id)
      .emit();
}

} // namespace kestrum
