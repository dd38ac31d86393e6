// Fuzzes every channel message decoder with any payload under the channel types and
// under other types. The first input byte picks the type (below the number of channel
// types: that type; otherwise the next two bytes as a raw type); the rest is the
// payload. Checks:
//   - each decoder claims exactly its own types and answers NotThisType (or absent) for
//     every other type;
//   - fields taken from the payload are views inside it (copies and built texts aside);
//   - whitespace-split words are non-empty and hold no separator;
//   - a re-quoted channel text is wrapped in double quotes, and a 402 text has a
//     visible byte;
//   - what was decoded encodes again without failing under the wire limit.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_check.hpp"
#include "protocol/frames/ascii_words.hpp"
#include "protocol/channels/channel_ban.hpp"
#include "protocol/channels/channel_flags_line.hpp"
#include "protocol/channels/channel_grants.hpp"
#include "protocol/channels/channel_kick_invite.hpp"
#include "protocol/channels/channel_membership.hpp"
#include "protocol/channels/channel_mode.hpp"
#include "protocol/channels/channel_settings.hpp"
#include "protocol/channels/channel_text.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"

namespace {

using namespace kestrum::protocol;

using kestrum::fuzz::check;
using kestrum::fuzz::inside;

// The position in this table is the value of the first input byte that selects the type: 0 gives
// ChannelPublicSend, 25 gives ChannelUnvoice, and 26 or more means a raw type. Reordering changes
// what stored inputs mean, and appending an entry takes byte 26 away from the raw types.
constexpr std::array channel_types = {
    MessageType::ChannelPublicSend, MessageType::ChannelPublic,
    MessageType::ChannelTopic,      MessageType::ChannelBanList,
    MessageType::ChannelBanAdd,     MessageType::ChannelBanRemove,
    MessageType::ChannelBanClear,   MessageType::ChannelInvite,
    MessageType::ChannelClear,      MessageType::ChannelLevel,
    MessageType::ChannelEmote,      MessageType::ChannelLimit,
    MessageType::ChannelKick,       MessageType::ChannelNames,
    MessageType::ChannelVoiceLine,  MessageType::ChannelPublicLine,
    MessageType::ChannelBanAddress, MessageType::ChannelOperatorEmote,
    MessageType::ChannelOp,         MessageType::ChannelDeop,
    MessageType::ChannelDrop,       MessageType::ChannelWallop,
    MessageType::ChannelModeChange, MessageType::ChannelInviteCommand,
    MessageType::ChannelVoice,      MessageType::ChannelUnvoice,
};

// The type number and payload of the frame under test. The payload must be the view of the frame's
// own bytes, because inside() compares addresses and an equal copy elsewhere would fail. It is
// valid only while that frame lives.
struct Input {
  std::uint16_t type;
  std::string_view payload;
  // Compares wire numbers, so a raw type that matches no MessageType is simply false for every
  // question.
  bool is(MessageType t) const { return type == wire(t); }
};

// The emptiness check is needed on its own, since none_of is true for an empty range.
void check_word(std::string_view word) {
  check(!word.empty());
  check(std::none_of(word.begin(), word.end(), is_ascii_whitespace));
}

// Checks that the decoder claims exactly `mine`; the parsed record, or null. `outcome`
// must outlive the pointer.
template <typename Outcome>
const auto* claimed(const Outcome& outcome, bool mine) {
  // Works both ways: a foreign type must be disowned, and an own type must not be, even when its
  // payload is malformed. In that last case parsed() may be null, which is why callers test the
  // pointer.
  check(outcome.is_not_this_type() != mine);
  return outcome.parsed();
}

void fuzz_mode_and_bans(const Frame& frame, const Input& in) {
  // The braced list keeps both outcomes alive for the whole loop, so the pointer from claimed()
  // stays valid in the body. Both pairs must have the same type, which the two decoders share.
  for (const auto& [outcome, mine] :
       {std::pair{decode_channel_clear(frame), in.is(MessageType::ChannelClear)},
        std::pair{decode_channel_drop(frame), in.is(MessageType::ChannelDrop)}}) {
    if (const auto* argument = claimed(outcome, mine)) {
      check_word(argument->channel);
      // Compares lengths only, which holds for copies as well as for views.
      check(argument->channel.size() + argument->argument.size() <= in.payload.size());
    }
  }
  const auto change_outcome = decode_channel_mode_change(frame);
  if (const auto* change = claimed(change_outcome, in.is(MessageType::ChannelModeChange))) {
    check_word(change->channel);
    for (const auto& mode : change->modes) {
      check_word(mode);
    }
  }
  const bool ban = in.is(MessageType::ChannelBanList) || in.is(MessageType::ChannelBanAdd) ||
                   in.is(MessageType::ChannelBanRemove) || in.is(MessageType::ChannelBanClear) ||
                   in.is(MessageType::ChannelBanAddress);
  const auto request_outcome = decode_channel_ban_request(frame);
  if (const auto* request = claimed(request_outcome, ban)) {
    check_word(request->channel);
    // These kinds must carry a user. For any other kind the user may be absent, and it is checked
    // only when present.
    const bool needs_user = request->kind == ChannelBanRequest::Kind::Add ||
                            request->kind == ChannelBanRequest::Kind::Remove ||
                            request->kind == ChannelBanRequest::Kind::AddressBan;
    check(!needs_user || request->user.has_value());
    if (request->user) {
      check_word(*request->user);
      // Encoding may fail only when channel, user and one more byte exceed the limit. Success
      // above that size is not ruled out by this check.
      check(
          encode_channel_ban_entry(request->channel, *request->user, kWireMaxPayload).has_value() ||
          request->channel.size() + request->user->size() + 1 > kWireMaxPayload);
    }
  }
}

void fuzz_text(const Frame& frame, const Input& in) {
  const bool public_text =
      in.is(MessageType::ChannelPublicSend) || in.is(MessageType::ChannelPublic);
  const auto text_outcome = decode_channel_line(frame);
  if (const auto* text = claimed(text_outcome, public_text)) {
    // Only the space is barred from the channel here, which is looser than check_word: a tab would
    // pass.
    check(!text->channel.empty() && text->channel.find(' ') == std::string_view::npos);
    check(inside(text->channel, in.payload) && inside(text->text, in.payload));
    // Without the cast, bytes from 0x80 up would be negative where char is signed. 0xE3 would
    // count as -29 instead of 227, and a text made only of such bytes would seem to have nothing
    // visible.
    check(std::any_of(text->text.begin(), text->text.end(),
                      [](char c) { return static_cast<unsigned char>(c) > 0x20; }));
    // "Server" is 6 bytes and one more is allowed for, hence 7: a payload of at most
    // kWireMaxPayload - 7 bytes must encode.
    check(encode_public_message(text->channel, "Server", text->text, kWireMaxPayload).has_value() ||
          in.payload.size() + 7 > kWireMaxPayload);
  }
  // The text is a rebuilt string with quotes around it, so only the channel is tested as a view.
  // The size test comes first, so front() is never called on an empty text and a single quote
  // cannot serve as both ends. With allow_empty false, a text of just two quotes (size 2) aborts,
  // as does an empty channel.
  const auto quoted_ok = [&](const ChannelQuotedText& text, bool allow_empty) {
    check(inside(text.channel, in.payload));
    check(text.text.size() >= 2 && text.text.front() == '"' && text.text.back() == '"');
    check(text.text.size() <= in.payload.size() + 2);
    check(allow_empty || (!text.channel.empty() && text.text.size() > 2));
  };
  const auto emote_outcome = decode_emote(frame);
  if (const auto* emote = claimed(emote_outcome, in.is(MessageType::ChannelEmote))) {
    quoted_ok(*emote, true);
  }
  const auto operator_emote_outcome = decode_channel_operator_emote(frame);
  if (const auto* emote =
          claimed(operator_emote_outcome, in.is(MessageType::ChannelOperatorEmote))) {
    quoted_ok(*emote, false);
  }
  const auto wallop_outcome = decode_channel_wallop(frame);
  if (const auto* wallop = claimed(wallop_outcome, in.is(MessageType::ChannelWallop))) {
    check(!wallop->channel.empty() && !wallop->text.empty());
    check(inside(wallop->channel, in.payload) && inside(wallop->text, in.payload));
  }
}

void fuzz_membership_and_settings(const Frame& frame, const Input& in) {
  const bool op = in.is(MessageType::ChannelOp) || in.is(MessageType::ChannelDeop);
  const auto grant_outcome = decode_channel_operator_grant(frame);
  if (const auto* grant = claimed(grant_outcome, op)) {
    check(!grant->channel.empty() && !grant->users.empty());
    for (const auto user : grant->users) {
      // inside() accepts an empty name, so for operator grants only the list itself has to be
      // non-empty. The voice grant below demands proper words instead.
      check(inside(user, in.payload));
    }
  }
  const bool voice = in.is(MessageType::ChannelVoice) || in.is(MessageType::ChannelUnvoice);
  const auto voice_outcome = decode_channel_voice_grant(frame);
  if (const auto* grant = claimed(voice_outcome, voice)) {
    check_word(grant->channel);
    check(!grant->users.empty());
    for (const auto& user : grant->users) {
      check_word(user);
    }
  }
  // Both invite types go through one decoder, and either name may be empty as far as this check
  // goes.
  const bool invite = in.is(MessageType::ChannelInvite) || in.is(MessageType::ChannelInviteCommand);
  const auto invite_outcome = decode_channel_invite(frame);
  if (const auto* names = claimed(invite_outcome, invite)) {
    check(inside(names->first, in.payload) && inside(names->second, in.payload));
  }
  const auto kick_outcome = decode_kick(frame);
  if (const auto* kick = claimed(kick_outcome, in.is(MessageType::ChannelKick))) {
    check(inside(kick->channel, in.payload) && inside(kick->user, in.payload) &&
          inside(kick->reason, in.payload));
  }
  const auto topic_outcome = decode_topic(frame);
  if (const auto* topic = claimed(topic_outcome, in.is(MessageType::ChannelTopic))) {
    check(inside(topic->channel, in.payload));
    // An absent topic is a valid result, so the view is tested only when there is one.
    check(!topic->topic || inside(*topic->topic, in.payload));
  }
  for (const auto& [outcome, mine] :
       {std::pair{decode_channel_level(frame), in.is(MessageType::ChannelLevel)},
        std::pair{decode_channel_limit(frame), in.is(MessageType::ChannelLimit)}}) {
    if (const auto* value = claimed(outcome, mine)) {
      check(inside(value->channel, in.payload) && inside(value->value, in.payload));
    }
  }
  const auto names_request_outcome = decode_channel_names_request(frame);
  if (const auto* names = claimed(names_request_outcome, in.is(MessageType::ChannelNames))) {
    check(inside(names->channel, in.payload));
  }
  // This decoder is told which type to expect and gives an optional rather than an outcome, so
  // claimed() does not apply. Each frame is tried under both expected types: a voice line must
  // give nothing when a public line is asked for. For its own type an empty result is accepted
  // without a check.
  for (const auto& [line, mine] :
       {std::pair{decode_channel_flags_line(frame, MessageType::ChannelVoiceLine),
                  in.is(MessageType::ChannelVoiceLine)},
        std::pair{decode_channel_flags_line(frame, MessageType::ChannelPublicLine),
                  in.is(MessageType::ChannelPublicLine)}}) {
    if (!mine) {
      check(!line.has_value());
    } else if (line) {
      for (const auto field : {line->channel, line->nick, line->number}) {
        check(!field.empty() && inside(field, in.payload));
      }
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  std::size_t used = 1;
  std::uint16_t type = 0;
  // The table size is the boundary between the two input layouts: below it one byte precedes the
  // payload, otherwise three do.
  if (data[0] < channel_types.size()) {
    type = wire(channel_types[data[0]]);
  } else {
    if (size < 3) {
      return 0;
    }
    // The raw type is little-endian: bytes 0x34 0x12 give 0x1234. It may happen to equal a channel
    // type, which is fine because the checks ask the type number and not which branch was taken.
    type = static_cast<std::uint16_t>(data[1] | data[2] << 8);
    used = 3;
  }
  // The frame holds its own copy of the bytes, so the view in Input is taken from the frame and
  // not from data. Otherwise the inside() checks would compare two different buffers.
  const Frame frame{type, SharedBytes::copy_of(std::string_view(
                              reinterpret_cast<const char*>(data) + used, size - used))};
  const Input in{type, frame.payload.view()};
  // All three groups run on every input, so each decoder also meets the types that belong to the
  // others and has to disown them.
  fuzz_mode_and_bans(frame, in);
  fuzz_text(frame, in);
  fuzz_membership_and_settings(frame, in);
  return 0;
}
