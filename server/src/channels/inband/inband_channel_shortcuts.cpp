// Rows 1 to 9 of the in-band chain: the short forms of what the client protocol already
// offers (points, help, the channel's message of the day, bans, emotes, operator
// messages, wallops and announcements).

#include <array>
#include <utility>

#include "channels/inband/inband_context.hpp"
#include "channels/registry/channel_registry.hpp"
#include "commands/point_transfer.hpp"
#include "encoding/ascii_case.hpp"
#include "protocol/channels/channel_ban.hpp"
#include "protocol/channels/channel_text.hpp"
#include "protocol/channels/chat_command.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/client_message_table.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_builders.hpp"
#include "texts/text_providers.hpp"

namespace kestrum {

namespace {

// Tests for white space at byte `at`, which must lie inside the text because it is read without a
// check. `width` is the length of the space in bytes and is written just when the result is true.
bool is_motd_space(std::string_view text, std::size_t at, std::size_t& width) {
  const unsigned char byte = static_cast<unsigned char>(text[at]);
  if (byte == ' ' || (byte >= '\t' && byte <= '\r')) {
    width = 1;
    return true;
  }
  // The Unicode spaces a user can type: no-break space, the typographic spaces, the
  // line and paragraph separators, the narrow and medium spaces and the ideographic
  // space.
  static constexpr std::array<std::string_view, 8> wide = {
      "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xC2\x85"};
  for (const std::string_view space : wide) {
    // substr stops at the end of the text, so a sequence cut off there compares unequal and is not
    // read past the end.
    if (text.substr(at, space.size()) == space) {
      width = space.size();
      return true;
    }
  }
  // The typographic spaces share their first two bytes, so a range test on the third replaces
  // eleven table entries. E2 80 83 (U+2003) has the third byte 0x83 and counts as a space; E2 80
  // 8B (U+200B) lies just past 0x8A and does not.
  if (text.substr(at, 2) == "\xE2\x80" && at + 2 < text.size()) {
    // The cast matters: where char is signed, this byte would be negative and the test against
    // 0x80 would never hold.
    const unsigned char third = static_cast<unsigned char>(text[at + 2]);
    if (third >= 0x80 && third <= 0x8A) { // U+2000 .. U+200A
      width = 3;
      return true;
    }
  }
  return false;
}

// Whether the first white-space-separated piece after '>' is "motd" (ASCII case
// ignored); `decoded` is the line as UTF-8 text.
bool is_motd_line(std::string_view decoded) {
  if (decoded.empty() || decoded.front() != '>') {
    return false;
  }
  // For ">  MOTD now", `at` moves from 1 to 3 past the two spaces, `end` stops at 7, and the piece
  // "MOTD" matches. ">motdx" gives "motdx" and does not.
  std::size_t at = 1;
  std::size_t width = 0;
  while (at < decoded.size() && is_motd_space(decoded, at, width)) {
    at += width;
  }
  std::size_t end = at;
  // Advancing by single bytes works in UTF-8 text: each space tested for starts with an ASCII or
  // lead byte, so the middle of a longer character cannot be taken for one.
  while (end < decoded.size() && !is_motd_space(decoded, end, width)) {
    ++end;
  }
  // With nothing but spaces after '>', the piece is empty and does not match.
  return encoding::ascii_iequals(decoded.substr(at, end - at), "motd");
}

// Collects what decides which help lines the requester sees, namely level, operator rights and the
// channel's topic mode, and renders them as server texts. A failed lookup ends as a runtime
// failure, so no help is shown on partial data.
boost::asio::awaitable<EventCompletion> channel_help(InbandContext& context,
                                                     const std::string& display) {
  ChannelRegistry& channels = *context.runtime.channel_registry;
  const auto status = channels.member_status(display, context.request.requester.identity.name,
                                             static_cast<std::uint64_t>(context.level()));
  if (!status) {
    co_return EventCompletion::RuntimeFailure;
  }
  const auto snapshot = channels.channel_snapshot(display);
  if (!snapshot) {
    co_return EventCompletion::RuntimeFailure;
  }
  // Both lookups can succeed and still find nothing. The flags then fall back to false: no member
  // status means no operator rights, and no snapshot means the topic is not open to members.
  HelpViewer viewer{
      .level = context.level(),
      .is_console = context.level() == UserLevel::Console,
      .operates_channel = status->has_value() && (*status)->has_operator_rights,
      .topic_open_to_members =
          snapshot->has_value() && ((*snapshot)->modes & ChannelModes::kTopic) != 0,
  };
  const std::vector<std::string> lines =
      render_channel_help(viewer, context.runtime.language, context.request.invite_alias);
  co_return inband_answer(context, server_text_frames(context, display, lines));
}

// Rows 4 to 7: the line rebuilt as the protocol message and run as its event.
boost::asio::awaitable<std::optional<EventCompletion>>
redispatched_channel_message(InbandContext& context, std::uint16_t message_type,
                             std::string_view arguments) {
  auto gate = inband_gate(context);
  if (!gate) {
    co_return gate.error();
  }
  const SessionEventKind kind = client_message_kind(message_type);
  const std::string& display = *gate;
  // A ban differs from the other messages in three ways: its usage is checked first, its payload
  // is built with trimming on, and a malformed one is passed on where a malformed emote fails.
  const bool ban = kind == SessionEventKind::ChannelBan;
  if (ban) {
    if (auto usage = inband_usage_frames(context, message_type, arguments, display)) {
      co_return inband_answer(context, std::move(*usage));
    }
  }
  std::optional<std::string> payload = channel_payload(context, display, arguments, ban);
  if (!payload) {
    co_return inband_answer(context, {});
  }
  // Copied because the payload itself is moved into the event further down; the frame serves just
  // the decoder checks.
  const protocol::Frame frame{message_type, protocol::SharedBytes::copy_of(*payload)};
  if (ban) {
    // A malformed request goes on as "not decoded"; the ban event answers it.
    if (protocol::decode_channel_ban_request(frame).is_not_this_type()) {
      co_return EventCompletion::RuntimeFailure;
    }
  } else if (kind == SessionEventKind::ChannelEmote && !protocol::decode_emote(frame).is_parsed()) {
    // The emote has to parse completely. Operator messages and operator emotes match neither
    // branch and go on without a decoder check.
    co_return EventCompletion::RuntimeFailure;
  }
  SessionEvent event =
      inband_follow_up_event(context, kind, message_type, std::move(*payload), display);
  co_return co_await run_inband_follow_up(context, std::move(event));
}

// Rows 8 and 9: a wallop or an announcement with the rest of the line as its text.
boost::asio::awaitable<std::optional<EventCompletion>>
broadcast_shortcut(InbandContext& context, std::uint16_t message_type, UserLevel minimum,
                   std::string_view arguments) {
  auto gate = inband_gate(context);
  if (!gate) {
    co_return gate.error();
  }
  // The level is tested after the gate, so a requester whom the gate refuses gets the gate's
  // result and not the permission denial.
  if (!context.at_least(minimum)) {
    co_return inband_answer(context, permission_denied_frames(context, *gate));
  }
  // No channel is given for this event, unlike the redispatched messages above, and the payload
  // does not name one either.
  SessionEvent event = inband_follow_up_event(context, client_message_kind(message_type),
                                              message_type, std::string(arguments), std::nullopt);
  co_return co_await run_inband_follow_up(context, std::move(event));
}

} // namespace

// Tries the rows in order and returns nullopt if none takes the line, which leaves it to the
// caller. A completion means the line is used up, even if the answer is empty or the gate refused
// it.
boost::asio::awaitable<std::optional<EventCompletion>> offer_channel_shortcut(InbandContext& context) {
  const std::string_view line = context.line();
  const std::optional<std::string> word = protocol::chat_command_word(line);
  if (!word) {
    co_return std::nullopt;
  }

  // Row 1: the points command, answered in the channel.
  if (*word == "point") {
    auto gate = inband_gate(context);
    if (!gate) {
      co_return gate.error();
    }
    // Cuts off the first token, the command word: ">point a b" leaves "a b". With no tail the
    // arguments are an empty string, and the points command still runs.
    const std::optional<protocol::TokenRange> tail = protocol::payload_tail_after_tokens(line, 1);
    std::string arguments(tail ? tail->in(line) : std::string_view());
    std::optional<NoticeTarget> route(ChannelNoticeTarget{*gate});
    // A copy is moved into the call, so the request keeps its own requester for the answer that
    // follows.
    SessionSnapshot requester = context.request.requester;
    std::vector<protocol::SharedBytes> frames = co_await handle_points_command(
        context.runtime, std::move(requester), std::move(route), context.utf8(),
        std::move(arguments));
    co_return inband_answer(context, std::move(frames));
  }

  // Row 2: help, and ">raw" with nothing but spaces after it.
  const bool bare_raw = *word == "raw" && protocol::chat_command_tail_is_blank(line);
  if (*word == "help" || bare_raw) {
    auto gate = inband_gate(context);
    if (!gate) {
      co_return gate.error();
    }
    co_return co_await channel_help(context, *gate);
  }

  // Row 3: the channel's message of the day (no separate gate: a non-member gets none).
  if (const std::optional<std::string> decoded = protocol::decode_session_text(context.utf8(), line);
      decoded && is_motd_line(*decoded)) {
    if (!context.runtime.channel_registry) {
      co_return EventCompletion::RuntimeFailure;
    }
    // Session and channel go in together so that the registry itself can settle membership in the
    // same call.
    auto frames = context.runtime.channel_registry->motd_frames_for_member(context.request.session,
                                                                           context.request.channel);
    if (!frames) {
      co_return EventCompletion::RuntimeFailure;
    }
    // The inner layer is empty when there is nothing to show this requester. The line is still
    // answered, with no frames, and does not reach the later rows.
    co_return inband_answer(context, frames->value_or(SessionReplyBlocks{}));
  }

  // Rows 4 to 7.
  const protocol::SharedBytes& bytes = context.line_bytes;
  // The ban parser supplies the message number itself, while the three commands after it use a
  // fixed one.
  if (const auto ban = protocol::parse_ban_command(bytes)) {
    co_return co_await redispatched_channel_message(context, ban->message_type,
                                                    ban->arguments.view());
  }
  if (const auto emote = protocol::parse_emote_command(bytes)) {
    co_return co_await redispatched_channel_message(
        context, protocol::wire(protocol::MessageType::ChannelEmote), emote->view());
  }
  // Runs as ChannelWallop, the message to one channel's operators, which is separate from the
  // Wallop used by >wallop below.
  if (const auto opsay = protocol::parse_opsay_command(bytes)) {
    co_return co_await redispatched_channel_message(
        context, protocol::wire(protocol::MessageType::ChannelWallop), opsay->view());
  }
  if (const auto opemote = protocol::parse_opemote_command(bytes)) {
    co_return co_await redispatched_channel_message(
        context, protocol::wire(protocol::MessageType::ChannelOperatorEmote), opemote->view());
  }

  // Rows 8 and 9.
  if (const auto wallop = protocol::match_chat_command(bytes, {"wallop"})) {
    co_return co_await broadcast_shortcut(context, protocol::wire(protocol::MessageType::Wallop),
                                          UserLevel::Moderator, wallop->view());
  }
  // Needs Admin, a different minimum from the Moderator asked for >wallop, though both share the
  // same path.
  if (const auto announce = protocol::match_chat_command(bytes, {"announce"})) {
    co_return co_await broadcast_shortcut(context, protocol::wire(protocol::MessageType::Announce),
                                          UserLevel::Admin, announce->view());
  }
  co_return std::nullopt;
}

} // namespace kestrum
