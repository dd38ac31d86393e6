/*
 * Runs a channel command relayed for a user behind a link as if that user had typed it here.
 * run_linked_channel_command checks the route, resolves the sender from the first word, cuts that
 * word off and hands the remaining client message to a handler chosen by type; types without a
 * case here go on to run_linked_channel_moderation. A handler reads the fields in the link's
 * encoding, applies the change through the channel registry, the channel list or the user
 * directory, and reports an outcome. Executed lets the command flood on even where this server
 * changed nothing.
 */
#include "linked_commands/linked_channel_commands.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channels/channel_command_reply.hpp"
#include "channels/channel_invitation_events.hpp"
#include "channels/channel_list.hpp"
#include "channels/channel_setting_events.hpp"
#include "channels/linked_channel_settings.hpp"
#include "channels/records/channel_settings_reads.hpp"
#include "channels/registry/channel_operator_notices.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/text_trim.hpp"
#include "core/user_level.hpp"
#include "encoding/utf8.hpp"
#include "guild/guild_service.hpp"
#include "linked_commands/linked_channel_moderation.hpp"
#include "linked_commands/linked_command_sender.hpp"
#include "protocol/channels/channel_kick_invite.hpp"
#include "protocol/channels/channel_mode.hpp"
#include "protocol/channels/channel_settings.hpp"
#include "protocol/channels/channel_text.hpp"
#include "protocol/channels/chat_command.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

namespace {

using O = LinkCommandOutcome;

O outcome_of(bool done) { return done ? O::Executed : O::Dropped; }

// An empty result means the bytes are no text in the link's encoding; callers then drop the
// command, except for single mode words, which linked_modes skips.
std::optional<std::string> text_of(const LinkCommandOrigin& origin, std::string_view bytes) {
  return protocol::decode_session_text(origin.utf8(), bytes);
}

// The channel and text of a decoded channel line, read in the link's text encoding;
// none when the frame or either text does not read.
template <class Decoded>
std::optional<std::pair<std::string, std::string>> channel_line_of(const LinkCommandOrigin& origin,
                                                                   const Decoded& decoded) {
  if (!decoded.is_parsed()) {
    return std::nullopt;
  }
  auto channel = text_of(origin, decoded.value().channel);
  auto text = text_of(origin, decoded.value().text);
  if (!channel || !text) {
    return std::nullopt;
  }
  return std::pair{std::move(*channel), std::move(*text)};
}

// 402, 403, 824: the line to this server's members of the channel, then to the guild.
O linked_channel_text(const SessionRuntime& runtime, const LinkedChannelCommand& command) {
  const bool emote = command.frame.message_type == wire(MessageType::ChannelEmote);
  const auto line =
      emote ? channel_line_of(command.origin, protocol::decode_emote(command.frame))
            : channel_line_of(command.origin, protocol::decode_channel_line(command.frame));
  if (!line || !runtime.channel_registry) {
    return O::Dropped;
  }
  // This server's channel settings as they are now, as a local member's line reads them.
  const RelayedLineRules rules{
      .byte_limit = runtime.channel_list ? runtime.channel_list->message_byte_limit()
                                         : RelayedLineRules{}.byte_limit,
      .rich_text = runtime.channel_rtf_enabled->load(std::memory_order_relaxed),
  };
  const auto delivered = runtime.channel_registry->deliver_linked_member_text(LinkedChannelTextRequest{
      .nick = command.sender.name,
      .link_id = command.sender.link_id,
      .level = static_cast<std::uint64_t>(command.sender.level),
      .cloaked = command.sender.cloaked,
      .channel = line->first,
      .text = line->second,
      .emote = emote,
      .utf8 = command.origin.utf8(),
      .rules = rules,
  });
  // Two things must hold: the registry call gave a result at all, and that result is Delivered. A
  // refused line ends Dropped and is not relayed to the guild either.
  const bool done = delivered && *delivered == ChannelTextOutcome::Delivered;
  // The guild peers hear the line as one of this server's own users' (a shared channel
  // only), as they heard of the user's join.
  if (done && runtime.guild) {
    runtime.guild->relay_linked_channel_text(emote, command.sender.name, line->first + " " + line->second);
  }
  return outcome_of(done);
}

// 10208, 8118: to the channel's members with operator rights, in this server's operator
// say style, as its own operators' messages go out.
boost::asio::awaitable<O> linked_operator_message(const SessionRuntime& runtime,
                                                  LinkedChannelCommand command) {
  const bool emote = command.frame.message_type == wire(MessageType::ChannelOperatorEmote);
  const auto line =
      emote
          ? channel_line_of(command.origin, protocol::decode_channel_operator_emote(command.frame))
          : channel_line_of(command.origin, protocol::decode_channel_wallop(command.frame));
  if (!line || !runtime.channel_registry) {
    co_return O::Dropped;
  }
  // The settings load can suspend the coroutine, so the command is taken by value: sender and
  // origin must still be there on return. When the settings cannot be loaded, the message goes out
  // with the style off.
  const std::optional<OpenNapRuntimeSettings> settings = co_await load_runtime_settings_on_pool(runtime);
  const bool style = settings && settings->old_op_say;
  const auto sent = runtime.channel_registry->send_operator_message(OperatorMessageRequest{
      .nick = command.sender.name,
      .level = static_cast<std::uint64_t>(command.sender.level),
      .cloaked = command.sender.cloaked,
      .channel = line->first,
      .text = line->second,
      .emote_form = emote,
      .style = style,
      .from_link = true,
  });
  co_return outcome_of(sent && *sent == OperatorMessageOutcome::Delivered);
}

// Changes the topic for the remote user. A command without a topic changes nothing and ends
// Executed, so it still floods on; an unreadable field, or a change that
// apply_linked_channel_topic does not carry out, ends Dropped.
boost::asio::awaitable<O> linked_topic(const SessionRuntime& runtime, LinkedChannelCommand command) {
  const auto decoded = protocol::decode_topic(command.frame);
  if (!decoded.is_parsed()) {
    co_return O::Dropped;
  }
  if (!decoded.value().topic) {
    co_return O::Executed;
  }
  const auto channel = text_of(command.origin, decoded.value().channel);
  const auto topic = text_of(command.origin, *decoded.value().topic);
  if (!channel || !topic) {
    co_return O::Dropped;
  }
  const auto changed =
      co_await apply_linked_channel_topic(runtime, command.sender.name, command.level(), *channel, *topic);
  co_return outcome_of(changed.has_value());
}

// 823 and 826: the value word, then the change; ignored below Moderator.
boost::asio::awaitable<O> linked_level_or_limit(const SessionRuntime& runtime,
                                                LinkedChannelCommand command) {
  const bool level = command.frame.message_type == wire(MessageType::ChannelLevel);
  const auto decoded =
      level ? protocol::decode_channel_level(command.frame) : protocol::decode_channel_limit(command.frame);
  if (!decoded.is_parsed()) {
    co_return O::Dropped;
  }
  // Comes after decoding, so a malformed command from anyone is Dropped, while a well-formed one
  // from a sender below Moderator is ignored and floods on.
  if (!is_moderator_or_above(command.sender.level)) {
    co_return O::Executed;
  }
  const auto channel = text_of(command.origin, decoded.value().channel);
  const auto word = text_of(command.origin, decoded.value().value);
  if (!channel || !word) {
    co_return O::Dropped;
  }
  if (level) {
    // A negative number stands for a word that names no level. It has to be caught before the cast
    // below, which would turn -1 into a huge unsigned level.
    const int new_level = protocol::parse_user_level(*word);
    if (new_level < 0) {
      co_return O::Executed;
    }
    const auto changed = co_await apply_linked_channel_level(
        runtime, command.sender.name, command.level(), *channel,
        static_cast<std::uint64_t>(new_level), command.sender.cloaked);
    co_return outcome_of(changed.has_value());
  }
  // The word "1" lies below the lowest limit of 2 and yields none, so the channel keeps its limit
  // and the command still ends Executed; "2" is passed on to be applied.
  const std::optional<std::uint16_t> limit = parse_channel_member_limit(*word);
  if (!limit) {
    co_return O::Executed;
  }
  const auto changed =
      co_await apply_linked_channel_limit(runtime, command.sender.name, command.level(), *channel, *limit);
  co_return outcome_of(changed.has_value());
}

// Applies a list of mode words. The channel must read as text, but a mode word that does not is
// left out alone: with three words of which the second is unreadable, the first and third are
// still handed on.
boost::asio::awaitable<O> linked_modes(const SessionRuntime& runtime, LinkedChannelCommand command) {
  auto decoded = protocol::decode_channel_mode_change(command.frame);
  if (!decoded.is_parsed()) {
    co_return O::Dropped;
  }
  if (!is_moderator_or_above(command.sender.level)) {
    co_return O::Executed;
  }
  const auto channel = text_of(command.origin, decoded.value().channel);
  if (!channel) {
    co_return O::Dropped;
  }
  std::vector<std::string> words;
  for (const std::string& word : decoded.value().modes) {
    if (auto text = text_of(command.origin, word)) {
      words.push_back(std::move(*text));
    }
  }
  const auto changed = co_await apply_linked_channel_mode(runtime, command.sender.name, command.level(),
                                                          *channel, std::move(words));
  co_return outcome_of(changed.has_value());
}

// 8114: a Moderator or above registers the channel on this server too.
boost::asio::awaitable<O> linked_create(const SessionRuntime& runtime, LinkedChannelCommand command) {
  // Differs from the level, limit and mode commands: a sender below Moderator gets Dropped here,
  // so the registration does not flood on.
  if (!is_moderator_or_above(command.sender.level) || !runtime.channel_list) {
    co_return O::Dropped;
  }
  const auto asked = text_of(command.origin, trim_white_space(command.frame.payload.view()));
  // The size is counted in bytes after decoding, so a name of 32 bytes passes and one of 33 is
  // Dropped. The explicit length 3 keeps the NUL in the set of forbidden characters; without it
  // the view would end at that NUL and forbid nothing.
  if (!asked || asked->empty() || asked->size() > 32 ||
      asked->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    co_return O::Dropped;
  }
  const auto job = [name = *asked](const ChannelJobs& jobs) {
    return jobs.register_channel(name, false, false);
  };
  const auto registered = co_await await_channel_job(*runtime.channel_list, job);
  if (!registered) {
    co_return O::Dropped;
  }
  // Operators hear of the channel just when this command created it. Any other outcome stays
  // quiet, and TooManyChannels is the one that ends Dropped.
  if (registered->outcome == ChannelRegistration::Outcome::Created) {
    operator_notice_channel_created(runtime, command.sender.level, command.sender.name, registered->name);
  }
  co_return outcome_of(registered->outcome != ChannelRegistration::Outcome::TooManyChannels);
}

// 700: the sender's link speed, 0 to 10.
O linked_link_speed(const SessionRuntime& runtime, const LinkedChannelCommand& command) {
  const auto text = text_of(command.origin, command.frame.payload.view());
  if (!text) {
    return O::Dropped;
  }
  // The fallback -1 sends text that is no number down the same path as a negative speed. So "10"
  // is stored, while "11" and "fast" change nothing and still end Executed.
  const std::int64_t speed = parse_i64_or(trim_white_space(*text), -1);
  if (speed < 0 || speed > 10 || !runtime.user_directory) {
    return O::Executed;
  }
  // The nick goes together with the link id and slot, so the update is addressed to the user on
  // that very link. A result of 2 ends the command Dropped; every other result lets it flood on.
  return outcome_of(runtime.user_directory->set_remote_link_speed(
                        command.sender.name, command.sender.link_id, command.sender.link_slot,
                        static_cast<std::uint8_t>(speed)) != 2);
}

// 430, 10210: the invitation command as for a local inviter; its replies are dropped
// (the inviter is not here). A target behind a link gets nothing from this server: its
// own server runs the same relayed command.
O linked_invite(const SessionRuntime& runtime, const LinkedChannelCommand& command) {
  const auto invite = protocol::decode_channel_invite(command.frame);
  if (!invite.is_parsed() || !runtime.channel_registry) {
    return O::Dropped;
  }
  // The 430 layout names the invited user first and the channel second.
  auto channel = text_of(command.origin, invite.value().second);
  auto target = text_of(command.origin, invite.value().first);
  if (!channel || !target) {
    return O::Dropped;
  }
  const ChannelInviteRequest request{
      .channel = std::move(*channel),
      .target = std::move(*target),
      .full_check = false,
  };
  const ChannelCommandReply discarded{.runtime = &runtime, .route = std::nullopt, .utf8 = true, .hide_errors = true};
  (void)invite_to_channel(runtime, command.sender.name, command.level(), discarded, request);
  // The result of the invitation is discarded, so a refused one ends the same way as a successful
  // one.
  return O::Answered;
}

// 8112: the sender's four share figures; fewer than four words change nothing.
O linked_share_counts(const SessionRuntime& runtime, const LinkedChannelCommand& command) {
  const auto text = text_of(command.origin, command.frame.payload.view());
  if (!text) {
    return O::Dropped;
  }
  // Fewer than four words give no counts at all, so the stored figures stay as they were rather
  // than being partly overwritten.
  const std::optional<std::array<std::int64_t, 4>> counts = read_share_counts(*text);
  if (!counts || !runtime.user_directory) {
    return O::Executed;
  }
  return outcome_of(runtime.user_directory->set_remote_share_counts(
                        command.sender.name, command.sender.link_id, command.sender.link_slot, *counts) != 2);
}

} // namespace

boost::asio::awaitable<LinkCommandOutcome>
run_linked_channel_command(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                           const LinkFrame& frame) {
  const std::uint16_t type = frame.message_type;
  // Stands before the payload is looked at: a moderation command that came by any route but the
  // broadcast is refused without even resolving its sender.
  if (origin.route != kLinkRouteBroadcast && channel_command_needs_broadcast(type)) {
    co_return O::Dropped;
  }
  const std::string_view payload = frame.payload.view();
  const std::optional<NamedSender> named = sender_named_by(context.directory(), origin, payload);
  if (!named) {
    co_return O::Dropped;
  }
  // The sender's word is cut off and the remainder is frozen as a new frame of the same type,
  // since the client decoders expect the message as the user typed it. From "anna #room hello" the
  // handlers get "#room hello", and learn of anna through the view.
  LinkedChannelCommand command{
      origin,
      LinkFrame{type, protocol::SharedBytes::freeze(std::string(payload.substr(named->rest_offset)))},
      named->view,
  };
  const SessionRuntime& runtime = *context.runtime;
  // Handlers that do not suspend borrow the command; the coroutine handlers take it over by move,
  // so it lives in their own frame across a suspension.
  switch (type) {
  case wire(MessageType::ChannelPublicSend):
  case wire(MessageType::ChannelPublic):
  case wire(MessageType::ChannelEmote):
    co_return linked_channel_text(runtime, command);
  case wire(MessageType::ChannelWallop):
  case wire(MessageType::ChannelOperatorEmote):
    co_return co_await linked_operator_message(runtime, std::move(command));
  case wire(MessageType::ChannelTopic):
    co_return co_await linked_topic(runtime, std::move(command));
  case wire(MessageType::ChannelLevel):
  case wire(MessageType::ChannelLimit):
    co_return co_await linked_level_or_limit(runtime, std::move(command));
  case wire(MessageType::ChannelModeChange):
    co_return co_await linked_modes(runtime, std::move(command));
  case wire(MessageType::ChannelCreate):
    co_return co_await linked_create(runtime, std::move(command));
  case wire(MessageType::LinkSpeedChange):
    co_return linked_link_speed(runtime, command);
  case wire(MessageType::ChannelInvite):
  case wire(MessageType::ChannelInviteCommand):
    co_return linked_invite(runtime, command);
  case wire(MessageType::TransferStatusReport):
    co_return linked_share_counts(runtime, command);
  default:
    co_return co_await run_linked_channel_moderation(context, std::move(command));
  }
}

} // namespace kestrum
