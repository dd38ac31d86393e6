// Rows 21 to 39 of the in-band chain: the channel commands (">kick bob", ">topic hi",
// ">msg dave hi", ">part"). Most stand for a protocol message: the line becomes that
// message's payload, filling in the channel it was typed in, and runs as the event of
// that message with the channel as its reply route. >oplist, >say, >version, >console,
// and >level or >limit without an argument answer by themselves; any other word is an
// unknown command.

#include <initializer_list>
#include <utility>

#include "channels/inband/inband_context.hpp"
#include "channels/registry/channel_notification_release.hpp"
#include "channels/registry/channel_registry.hpp"
#include "channels/registry/channel_setting_replies.hpp"
#include "commands/inband_command_words.hpp"
#include "protocol/channels/channel_mode.hpp"
#include "protocol/channels/chat_command.hpp"
#include "protocol/session/login.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/users/private_message.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/client_message_table.hpp"
#include "runtime/follow_up_executor.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_forms.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// The client message a command runs as, and the event it runs as: the message's row's
// kind (client_message_kind), but for a refusal the command makes itself.
struct ChannelCommandRoute {
  SessionEventKind kind;
  // Stays the number of the real message even when the kind is a refusal, as with a >msg whose
  // arguments do not parse.
  std::uint16_t message_type;
};

// Takes the kind from the client message table, so a command runs as the same event kind as the
// message it stands for. Used directly where the number comes from a parsed command, as for the
// setting and role commands.
ChannelCommandRoute message_route(std::uint16_t message_type) {
  return {client_message_kind(message_type), message_type};
}

ChannelCommandRoute message_route(MessageType message_type) {
  return message_route(wire(message_type));
}

// The arguments when the line's command word is one of `names`; a view into the
// context's line bytes.
std::optional<std::string_view> matched(const InbandContext& context,
                                        std::initializer_list<std::string_view> names) {
  // A match with nothing after the word is still a match, so callers must test the optional and
  // not whether the view is empty. The local handle ends with this function, but the bytes it
  // points at belong to the context's line, so the view must not be kept longer than the context.
  const std::optional<protocol::SharedBytes> tail =
      protocol::match_chat_command(context.line_bytes, names);
  if (!tail) {
    return std::nullopt;
  }
  return tail->view();
}

// A follow-up whose payload is the channel and the arguments.
boost::asio::awaitable<EventCompletion> channel_follow_up(InbandContext& context,
                                                          const std::string& display,
                                                          ChannelCommandRoute route,
                                                          std::string_view arguments, bool trimmed) {
  // The channel the line was typed in goes into the payload here, so the user does not have to
  // name it. When no payload can be built, the line is still answered, with no frames, and no
  // event runs.
  std::optional<std::string> payload = channel_payload(context, display, arguments, trimmed);
  if (!payload) {
    co_return inband_answer(context, {});
  }
  // The payload is moved into the event and must not be read after this. The display name is
  // passed a second time as the reply route, separately from its place in the payload.
  SessionEvent event = inband_follow_up_event(context, route.kind, route.message_type,
                                              std::move(*payload), display);
  co_return co_await run_inband_follow_up(context, std::move(event));
}

// A follow-up whose payload is the arguments alone.
boost::asio::awaitable<EventCompletion> plain_follow_up(InbandContext& context,
                                                        const std::string& display,
                                                        ChannelCommandRoute route,
                                                        std::string_view arguments) {
  // The arguments are a view into the line, so they are copied into a string that the event owns.
  SessionEvent event = inband_follow_up_event(context, route.kind, route.message_type,
                                              std::string(arguments), display);
  co_return co_await run_inband_follow_up(context, std::move(event));
}

// >level and >limit without an argument word: the channel's current value.
boost::asio::awaitable<EventCompletion>
current_setting(InbandContext& context, const std::string& display, std::uint16_t message_type) {
  // Empty arguments make this a query for the current value and not a change. The result has two
  // layers: no reply at all, or a reply that holds a ChannelError. Both end as a runtime failure
  // below.
  std::optional<std::expected<FrameList, ChannelError>> reply =
      channel_setting_query_reply(context.runtime, message_type, {}, display, context.utf8());
  if (!reply || !*reply) {
    co_return EventCompletion::RuntimeFailure;
  }
  co_return inband_answer(context, std::move(**reply));
}

// Sends one server text per operator and then a closing ".". The level is checked before the
// registry is asked, so a requester below Moderator gets the denial without a snapshot being
// taken.
boost::asio::awaitable<EventCompletion> operator_list(InbandContext& context,
                                                      const std::string& display) {
  if (!context.at_least(UserLevel::Moderator)) {
    co_return inband_answer(context, permission_denied_frames(context, display));
  }
  // Two layers again: the outer one says whether the lookup worked, the inner one whether there is
  // a channel to show. A failed lookup is a runtime failure, while a missing channel just gives an
  // empty list.
  auto snapshot = context.runtime.channel_registry->channel_snapshot(display);
  if (!snapshot) {
    co_return EventCompletion::RuntimeFailure;
  }
  SessionReplyBlocks frames;
  if (*snapshot) {
    for (const std::string& name : (*snapshot)->operators) {
      add_server_text(context, frames, display, name);
    }
  }
  // Sent even when no names came before it, so the requester can tell where the list ends. With
  // operators ann and bob the texts are "ann", "bob" and "."; with none there is just ".".
  add_server_text(context, frames, display, ".");
  co_return inband_answer(context, std::move(frames));
}

// >part: the part answers on a reply of its own; its frames go to the requester and its
// notices are then released to the members.
boost::asio::awaitable<EventCompletion> part_channel(InbandContext& context,
                                                     const std::string& display,
                                                     std::string_view arguments) {
  std::optional<std::string> payload = channel_payload(context, display, arguments, true);
  if (!payload) {
    co_return inband_answer(context, {});
  }
  // The part event reports back through this private one-shot channel, because its reply carries
  // the members' notifications as well as the frames, and both are needed here to put them in
  // order.
  auto [sender, receiver] = make_one_shot<ChannelMembershipReply>();
  SessionEvent event =
      inband_follow_up_event(context, client_message_kind(wire(MessageType::ChannelPart)),
                             wire(MessageType::ChannelPart), std::move(*payload), display);
  // Has to be set before the event is moved into execute below; afterwards the event no longer
  // belongs to this function.
  event.reply = std::move(sender);
  EventCompletion completion = EventCompletion::Completed;
  if (context.runtime.follow_ups) {
    completion =
        co_await context.runtime.follow_ups->execute(context.runtime, std::move(event), context.slot);
  }
  // A runtime failure returns before the receiver is waited on, so nothing is sent to the
  // requester from here in that case.
  if (completion == EventCompletion::RuntimeFailure) {
    co_return completion;
  }
  // Empty when the sender went away without sending a reply; the line is then answered with no
  // frames.
  std::optional<ChannelMembershipReply> parted = co_await receiver.wait();
  if (!parted) {
    co_return inband_answer(context, {});
  }
  (void)context.request.reply.send(std::move(parted->frames));
  // Must stay after the send above. Released earlier, the notices could reach the members before
  // the requester's own frames are handed over.
  parted->notifications.release();
  co_return completion;
}

// Rows 28 to 38, after the gate.
boost::asio::awaitable<std::optional<EventCompletion>> plain_channel_command(InbandContext& context) {
  const auto one = [&](std::string_view word) { return matched(context, {word}); };

  // The word is matched first and the gate is asked later, so a line that is none of these
  // commands leaves without a gate check. `command` holds one fixed spelling for the branches
  // below: both "usermode" and "um" become "usermode", and "whois" and "w" become "whois".
  std::optional<std::string_view> arguments;
  std::string_view command;
  // The assignment inside the condition is intended: it keeps the arguments and tests whether the
  // word matched. A command typed without arguments therefore still enters its branch.
  if ((arguments = one("kick"))) {
    command = "kick";
  } else if ((arguments = matched(context, {"usermode", "um"}))) {
    command = "usermode";
  } else if ((arguments = one("mode"))) {
    command = "mode";
  } else if ((arguments = one("version"))) {
    command = "version";
  } else if ((arguments = one("console"))) {
    command = "console";
  } else if ((arguments = matched(context, {"whois", "w"}))) {
    command = "whois";
  } else if ((arguments = one("ghost"))) {
    command = "ghost";
  } else if ((arguments = one("msg"))) {
    command = "msg";
  } else if ((arguments = one("drop"))) {
    command = "drop";
  } else if ((arguments = one("clear"))) {
    command = "clear";
  } else if ((arguments = one("part"))) {
    command = "part";
  } else {
    // Tells the caller that none of these words matched, so it can go on to the unknown-command
    // row.
    co_return std::nullopt;
  }

  // Holds either the channel's display name or the completion to end with. An error is returned as
  // the result of the command, so the caller does not try further rows.
  auto gate = inband_gate(context);
  if (!gate) {
    co_return gate.error();
  }
  const std::string& display = *gate;
  const std::string_view args = *arguments;
  if (command == "kick") {
    // The usage check looks at the arguments as typed, before the channel is added, and comes
    // first so that a refused line never becomes an event.
    if (auto usage = inband_usage_frames(context, wire(MessageType::ChannelKick), args, display)) {
      co_return inband_answer(context, std::move(*usage));
    }
    co_return co_await channel_follow_up(context, display, message_route(MessageType::ChannelKick),
                                         args, false);
  }
  if (command == "usermode") {
    // Sends the arguments without the channel, unlike >mode below, which puts the channel in its
    // payload. The channel serves here just as the reply route.
    co_return co_await plain_follow_up(context, display,
                                       message_route(MessageType::UserModeRequest), args);
  }
  if (command == "mode") {
    co_return co_await channel_follow_up(context, display,
                                         message_route(MessageType::ChannelModeChange), args, true);
  }
  if (command == "version") {
    SessionReplyBlocks frames;
    add_server_text(context, frames, display, server_version_string());
    co_return inband_answer(context, std::move(frames));
  }
  if (command == "console") {
    SessionReplyBlocks frames;
    // Read at the time of the command, so the answer follows a change of the console name.
    add_server_text(context, frames, display, context.runtime.console_username.read());
    co_return inband_answer(context, std::move(frames));
  }
  if (command == "whois") {
    co_return co_await plain_follow_up(context, display, message_route(MessageType::Whois), args);
  }
  if (command == "ghost") {
    // The frame is built just to try the decoder; its result is not passed on. The type is set
    // right here, so "not this type" would mean that this code and the decoder disagree, not that
    // the user mistyped. Arguments that are merely malformed go on to the ghost event.
    const protocol::Frame frame{wire(MessageType::Ghost), protocol::SharedBytes::copy_of(args)};
    if (protocol::decode_ghost_request(frame).is_not_this_type()) {
      co_return EventCompletion::RuntimeFailure;
    }
    co_return co_await plain_follow_up(context, display, message_route(MessageType::Ghost),
                                       args);
  }
  if (command == "msg") {
    const protocol::Frame frame{wire(MessageType::PrivateMessage),
                                protocol::SharedBytes::copy_of(args)};
    const auto decoded = protocol::decode_private_message(frame);
    if (decoded.is_not_this_type()) {
      co_return EventCompletion::RuntimeFailure;
    }
    // Picks the event by whether the arguments decode as a private message. If they do not, the
    // notice about invalid arguments runs in its place, still under the private message's number.
    // That is why the route is written out by hand below and not taken from message_route.
    const SessionEventKind kind = decoded.is_parsed() ? SessionEventKind::PrivateMessage
                                                      : SessionEventKind::InvalidArgumentsNotice;
    co_return co_await plain_follow_up(context, display, {kind, wire(MessageType::PrivateMessage)},
                                       args);
  }
  if (command == "drop") {
    co_return co_await channel_follow_up(context, display, message_route(MessageType::ChannelDrop),
                                         args, true);
  }
  if (command == "clear") {
    co_return co_await channel_follow_up(context, display, message_route(MessageType::ChannelClear),
                                         args, true);
  }
  // Reached by elimination: "part" is the one word without a test of its own. A word added to the
  // matching chain above needs its branch before this line, or it would make the user leave the
  // channel.
  co_return co_await part_channel(context, display, args);
}

} // namespace

// Returns nullopt when the line is not a command of these rows, and a completion once a row has
// taken it, including when the gate refused or something failed. The rows are tried in a fixed
// order and the first match ends the search.
boost::asio::awaitable<std::optional<EventCompletion>> offer_channel_command(InbandContext& context) {

  // Row 23: >say answers nothing, without asking for membership.
  if (matched(context, {"say"})) {
    // An answer without frames still takes the line, so >say does not fall through to the
    // unknown-command row.
    co_return inband_answer(context, {});
  }

  // Rows 21, 22, 24 to 27.
  const std::optional<std::string_view> friends = matched(context, {"listfriends", "lf"});
  const std::optional<std::string_view> oplist = matched(context, {"oplist"});
  const std::optional<std::string_view> remove = matched(context, {"remove"});
  const std::optional<std::string_view> showserver = matched(context, {"showserver", "ss"});
  // These two parsers return a message number along with the arguments, so the branch at the end
  // can serve several commands without naming them.
  const std::optional<protocol::ChatCommandRequest> setting =
      protocol::parse_channel_setting_command(context.line_bytes);
  const std::optional<protocol::ChatCommandRequest> role =
      protocol::parse_channel_role_command(context.line_bytes);
  // The matches are collected before the gate is asked, so it runs once whichever of them matched,
  // and not at all here for other lines.
  if (friends || oplist || remove || showserver || setting || role) {
    auto gate = inband_gate(context);
    if (!gate) {
      co_return gate.error();
    }
    const std::string& display = *gate;
    // The payload is the fixed word "list", so anything typed after the command is dropped: ">lf
    // bob" runs the same as ">lf".
    if (friends) {
      co_return co_await plain_follow_up(context, display, message_route(MessageType::Friends),
                                         "list");
    }
    if (oplist) {
      co_return co_await operator_list(context, display);
    }
    if (remove) {
      if (auto usage =
              inband_usage_frames(context, wire(MessageType::ChannelDrop), *remove, display)) {
        co_return inband_answer(context, std::move(*usage));
      }
      // Runs the same message as >drop but with the arguments alone, so the user has to name the
      // target. >drop puts the current channel in the payload.
      co_return co_await plain_follow_up(context, display, message_route(MessageType::ChannelDrop),
                                         *remove);
    }
    if (showserver) {
      if (auto usage =
              inband_usage_frames(context, wire(MessageType::ShowServer), *showserver, display)) {
        co_return inband_answer(context, std::move(*usage));
      }
      co_return co_await plain_follow_up(context, display, message_route(MessageType::ShowServer),
                                         *showserver);
    }
    // The four commands above have returned by now, so without a setting the role must hold a
    // value. The reference and the view below point into these locals, which live in the coroutine
    // until the follow-up ends.
    const protocol::ChatCommandRequest& command = setting ? *setting : *role;
    const std::string_view arguments = command.arguments.view();
    const bool reads_current = command.message_type == wire(MessageType::ChannelLevel) ||
                               command.message_type == wire(MessageType::ChannelLimit);
    // Must come before the usage check, so that a bare >level reads the value and is not judged as
    // a change with a missing argument. ">level 10" skips this and goes on as a change.
    if (reads_current && trim_control_bytes(arguments).empty()) {
      co_return co_await current_setting(context, display, command.message_type);
    }
    if (auto usage = inband_usage_frames(context, command.message_type, arguments, display)) {
      co_return inband_answer(context, std::move(*usage));
    }
    co_return co_await channel_follow_up(context, display, message_route(command.message_type),
                                         arguments, false);
  }

  // Rows 28 to 38.
  if (std::optional<EventCompletion> ran = co_await plain_channel_command(context)) {
    // Any completion ends here, a refusal by the gate included; just a nullopt goes on to the last
    // row.
    co_return ran;
  }

  // Row 39: any other word, unless it is not a command at all.
  if (const std::optional<std::string> unknown =
          unknown_chat_command_word(protocol::chat_command_word(context.line()))) {
    // Asked after the word has proved to be an unknown command, so ordinary chat is not held up by
    // the gate here.
    auto gate = inband_gate(context);
    if (!gate) {
      co_return gate.error();
    }
    co_return inband_answer(context, unknown_command_frames(context, *gate, 0, *unknown));
  }
  co_return std::nullopt;
}

} // namespace kestrum
