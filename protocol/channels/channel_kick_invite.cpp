/*
 * Decodes kicks and invitations into views and builds the outgoing invitation. Both decoders check
 * the message type before the token count, so a short payload of another type is NotThisType, not
 * Malformed.
 */
#include "protocol/channels/channel_kick_invite.hpp"

#include <string>

namespace kestrum::protocol {

DecodeOutcome<ChannelKick> decode_kick(const Frame& frame) {
  if (!frame.is(MessageType::ChannelKick)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 2) {
    return Malformed{};
  }
  // Taken from the payload rather than from token 2, so that a reason of several words stays
  // whole. No tail is not an error and becomes an empty view.
  const auto reason = payload_tail_after_tokens(payload, 2);
  return ChannelKick{tokens[0].in(payload), tokens[1].in(payload),
                     reason ? reason->in(payload) : std::string_view{}};
}

DecodeOutcome<ChannelInvite> decode_channel_invite(const Frame& frame) {
  const bool invite = frame.is(MessageType::ChannelInvite);
  if (!invite && !frame.is(MessageType::ChannelInviteCommand)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 2) {
    return Malformed{};
  }
  const std::string_view a = tokens[0].in(payload);
  const std::string_view b = tokens[1].in(payload);
  // The command carries the names in reverse: "x y" gives first x and second y for ChannelInvite,
  // but first y and second x for ChannelInviteCommand.
  return invite ? ChannelInvite{a, b} : ChannelInvite{b, a};
}

Frame encode_channel_invite(std::string_view inviter, std::string_view channel,
                            std::string_view text) {
  std::string payload;
  // The fixed bytes number 8 (one space, then a space and a quote, then the five closing bytes),
  // so 10 is enough.
  payload.reserve(inviter.size() + channel.size() + text.size() + 10);
  payload += inviter;
  payload += ' ';
  payload += channel;
  payload += " \"";
  payload += text;
  payload += "\" 0 0";
  return Frame{wire(MessageType::ChannelInvite), SharedBytes::freeze(std::move(payload))};
}

} // namespace kestrum::protocol
