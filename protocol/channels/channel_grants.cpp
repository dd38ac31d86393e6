/*
 * Decodes operator and voice grants, each into a channel, a list of users and a kind taken from
 * the message type. The two differ in how they split: operator grants go through the payload
 * tokenizer and keep views, voice grants are read word by word and copied.
 */
#include "protocol/channels/channel_grants.hpp"

#include "protocol/frames/ascii_words.hpp"

namespace kestrum::protocol {

DecodeOutcome<ChannelOperatorGrant> decode_channel_operator_grant(const Frame& frame) {
  using Kind = ChannelOperatorGrant::Kind;
  Kind kind = Kind::Op;
  if (frame.is(MessageType::ChannelOp)) {
    kind = Kind::Op;
  } else if (frame.is(MessageType::ChannelDeop)) {
    kind = Kind::Deop;
  } else {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 2 || tokens[0].start == tokens[0].end) {
    return Malformed{};
  }
  ChannelOperatorGrant grant{tokens[0].in(payload), {}, kind};
  grant.users.reserve(tokens.size() - 1);
  // Starts at 1 because token 0 is the channel; the size check above guarantees at least one user.
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    grant.users.push_back(tokens[i].in(payload));
  }
  return grant;
}

DecodeOutcome<ChannelVoiceGrant> decode_channel_voice_grant(const Frame& frame) {
  using Kind = ChannelVoiceGrant::Kind;
  Kind kind = Kind::Voice;
  if (frame.is(MessageType::ChannelVoice)) {
    kind = Kind::Voice;
  } else if (frame.is(MessageType::ChannelUnvoice)) {
    kind = Kind::Unvoice;
  } else {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  std::size_t pos = 0;
  const auto channel = next_ascii_word(payload, pos);
  auto user = channel ? next_ascii_word(payload, pos) : std::nullopt;
  if (!user) {
    return Malformed{};
  }
  ChannelVoiceGrant grant{std::string(*channel), {}, kind};
  // The first user was already read for the check above, so the loop stores before it reads on:
  // "#a bob eve" stores bob, then eve, and ends when no word is left.
  for (; user; user = next_ascii_word(payload, pos)) {
    grant.users.emplace_back(*user);
  }
  return grant;
}

} // namespace kestrum::protocol
