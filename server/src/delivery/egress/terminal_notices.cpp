/*
 * Tells the terminals of one user that their voice or operator right in a channel changed. Each
 * public function renders its text once in the caller's language and passes it to a shared helper.
 * The helper walks the user's terminals, keeps those that are in the channel, and encodes and
 * frames the text separately for each, since terminals of one user may differ in encoding.
 */
#include "delivery/egress/terminal_notices.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "delivery/egress/user_egress_delivery.hpp"
#include "encoding/ascii_case.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "texts/protocol_text.hpp"
#include "texts/protocol_text_keys.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

constexpr std::size_t kLongestChannelName = 32;

// The explicit length 3 is needed because the literal starts with NUL; without it the view would
// be empty and no character would be refused.
bool valid_channel_name(std::string_view name) noexcept {
  return !name.empty() && name.size() <= kLongestChannelName &&
         name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

// The notice (rendered text, UTF-8) to each terminal of the target in the channel.
bool notify_channel_members(const UserEgress& egress, const ChannelMembershipPort* channels,
                            std::string_view target_nick, std::string_view channel,
                            std::string_view text, std::uint8_t notice_mode) {
  if (!valid_channel_name(channel)) {
    return false;
  }
  const std::string channel_key = encoding::ascii_lowercase(channel);
  const std::string key = nick_key(target_nick);
  bool delivered = false;
  // Taken by mutable reference so that each snapshot can be moved into its delivery location
  // below.
  for (SessionSnapshot& terminal : egress.registry().snapshots_by_username(key)) {
    // Nullopt, from a missing port or from the port itself, excludes the terminal: membership must
    // be shown, not assumed.
    const std::optional<std::vector<std::string>> names =
        channels != nullptr ? channels->memberships_of_session(terminal.handle) : std::nullopt;
    if (!names || std::none_of(names->begin(), names->end(), [&](const std::string& name) {
          return valid_channel_name(name) && encoding::ascii_lowercase(name) == channel_key;
        })) {
      continue;
    }
    // Read now because `terminal` is moved from at the delivery.
    const bool utf8 = terminal.identity.text_encoding == 1;
    std::string payload;
    if (notice_mode == 0) {
      payload = protocol::encode_session_text(utf8, text);
    } else {
      // A lossy channel name could name another channel, so this terminal is skipped and the loop
      // goes on with the others. The text after it may be lossy. For channel "#dev" the payload
      // begins "#dev Server ".
      auto name = protocol::encode_session_text_strict(utf8, channel);
      if (!name) {
        continue;
      }
      payload = std::move(*name) + " Server " + protocol::encode_session_text(utf8, text);
    }
    const protocol::Frame frame{notice_mode == 0 ? wire(MessageType::ErrorMessage)
                                                 : wire(MessageType::ChannelPublic),
                                protocol::SharedBytes::freeze(std::move(payload))};
    const EgressOutcome outcome = deliver_to_local_terminal(
        egress, local_location_of(std::move(terminal), key), std::span<const protocol::Frame>(&frame, 1));
    // The delivery above has already run, so an earlier success does not stop later terminals from
    // getting the notice. Only a Local outcome counts.
    delivered = delivered || outcome == EgressOutcome::Local;
  }
  return delivered;
}

} // namespace

// `actor` goes into the two granting texts and is ignored for a removal. The result is false for
// an invalid channel name, for no terminal in the channel, and when no delivery succeeded.
bool notify_channel_voice_to_terminals(const UserEgress& egress,
                                       const ChannelMembershipPort* channels,
                                       std::string_view target_nick, std::string_view channel,
                                       VoiceNotice notice, std::string_view actor,
                                       ProtocolLanguage language, std::uint8_t notice_mode) {
  std::string text;
  switch (notice) {
  case VoiceNotice::GrantedByOperator:
    text = render_protocol_text(ProtocolTextKey::VOICE, language,
                                {{"actor", actor}, {"channel", channel}});
    break;
  case VoiceNotice::GrantedByServer:
    text = render_protocol_text(ProtocolTextKey::VOICE6, language,
                                {{"actor", actor}, {"channel", channel}});
    break;
  case VoiceNotice::Removed:
    text = render_protocol_text(ProtocolTextKey::DEVOICE, language, {{"channel", channel}});
    break;
  }
  return notify_channel_members(egress, channels, target_nick, channel, text, notice_mode);
}

bool notify_channel_operator_to_terminals(const UserEgress& egress,
                                          const ChannelMembershipPort* channels,
                                          std::string_view target_nick, std::string_view channel,
                                          bool granted, ProtocolLanguage language,
                                          std::uint8_t notice_mode) {
  // The text names only the channel, so there is no actor to pass, unlike a voice grant.
  const std::string text =
      render_protocol_text(granted ? ProtocolTextKey::CHANOP2 : ProtocolTextKey::CHANDEOP2,
                           language, {{"channel", channel}});
  return notify_channel_members(egress, channels, target_nick, channel, text, notice_mode);
}

} // namespace kestrum
