/*
 * Handles the client events that change a channel's minimum level, member limit, modes and topic.
 * Level, limit and mode first pass through one shared set of checks, which either ends the event
 * or yields the requester, a reply builder and a copy of the channel's state; topic makes its own
 * checks, since members and non-members follow different rules. The change itself runs as an
 * awaited job on the channel list, so the copied state may be out of date by the time the job
 * runs. Notices therefore take the channel name from the job's outcome, and they go out before the
 * relay to linked servers.
 */
#include "channels/channel_command_relay.hpp"
#include "channels/channel_setting_events.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "channels/channel_command_reply.hpp"
#include "channels/channel_list.hpp"
#include "channels/records/channel_settings_reads.hpp"
#include "channels/registry/channel_operator_notices.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/user_level.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/unicode_case.hpp"
#include "guild/guild_service.hpp"
#include "protocol/channels/channel_mode.hpp"
#include "protocol/channels/channel_settings.hpp"
#include "protocol/channels/chat_command.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using Key = ProtocolTextKey;

// The channel state the level, limit and mode events share after their common checks.
struct SettingCommand {
  // Copied once at the start, so after an awaited job it still describes the requester as the
  // checks saw them.
  SessionSnapshot requester;
  ChannelCommandReply reply;
  // The name as decoded from the client's bytes, used for the registry lookup and the job; texts
  // shown to users take the name from the job's outcome or from live.name.
  std::string channel;
  // The channel before the job. The limit event compares against it and the mode event computes
  // its new mask from it.
  ChannelSnapshot live;
  // The requester's level as a number, so it can be compared with the channel's minimum level and
  // with a requested level.
  std::uint64_t level = 0;
};

// The requester's snapshot and the shared checks (see the header). A value: go on; an
// EventCompletion: the event has been answered (or abandoned).
using SettingStart = std::variant<SettingCommand, EventCompletion>;

// Callers pass no channel bytes when the frame did not decode, and that ends the event here. A
// returned SettingCommand therefore also proves that the caller's decoded message holds a value.
SettingStart start_setting_command(const SessionRuntime& runtime, SessionEvent& event,
                                   std::optional<std::string_view> channel_bytes,
                                   bool lock_failure_answers_empty) {
  std::optional<SessionSnapshot> requester = event_sender_snapshot(runtime, event);
  if (!requester || !runtime.channel_registry) {
    return EventCompletion::RuntimeFailure;
  }
  // Built before the first refusal because the refusals below answer through its reply. The
  // channel and live fields stay empty until every check has passed.
  SettingCommand command{.requester = *requester,
                         .reply = ChannelCommandReply::of(runtime, event, *requester),
                         .channel = {},
                         .live = {},
                         .level = user_level_number(requester->identity.level)};
  // Tested ahead of the arguments: a User who sends a malformed frame gets "permission denied",
  // not "wrong number of arguments".
  if (is_user_or_below(requester->identity.level)) {
    return complete_with_frames(event, command.reply.key(Key::PERMISSION_DENIED_BODY));
  }
  if (!channel_bytes) {
    return complete_with_frames(event, command.reply.key(Key::WRONG_NUMBER_OF_ARGUMENTS));
  }
  std::optional<std::string> channel = protocol::decode_session_text(event.utf8, *channel_bytes);
  if (!channel) {
    return complete_with_frames(event, {});
  }
  auto snapshot = runtime.channel_registry->channel_snapshot(*channel);
  // InvalidChannel is the one registry error that counts as a missing channel and falls through to
  // the next check. For other errors the caller chooses between an empty answer and a
  // RuntimeFailure.
  if (!snapshot && snapshot.error() != ChannelError::InvalidChannel) {
    return lock_failure_answers_empty ? complete_with_frames(event, {})
                                      : EventCompletion::RuntimeFailure;
  }
  // A missing channel shows up either as the InvalidChannel error or as a successful lookup with
  // an empty result. The error is tested first, so the result is not read when there is none.
  if (!snapshot || !*snapshot) {
    return complete_with_frames(event, command.reply.key(Key::NO_SUCH_CHANNEL));
  }
  if (!level_number_at_least(command.level, (*snapshot)->min_level)) {
    return complete_with_frames(event, command.reply.key(Key::PERMISSION_DENIED_BODY));
  }
  command.channel = std::move(*channel);
  // Moved out only now, after the minimum level check has made the last read of the snapshot.
  command.live = std::move(**snapshot);
  return command;
}

// Tells the channel's members `text` (a "Server" line in the channel); Leech and User
// members get `text_below_moderator` instead when one is given.
void tell_channel_members(const SessionRuntime& runtime, std::string_view channel,
                          std::string_view text,
                          std::optional<std::string_view> text_below_moderator = std::nullopt) {
  auto batch =
      runtime.channel_registry->member_text_notices(channel, text, text_below_moderator);
  // Without a batch nobody is told and the caller does not learn of it; the change already made
  // stands.
  if (batch) {
    deliver_membership_notifications(*runtime.channel_registry, std::move(*batch));
  }
}

} // namespace

std::optional<std::uint16_t> parse_channel_member_limit(std::string_view word) {
  // Five digits are the width of 65535, and even 99999 fits the 32-bit accumulator, so the loop
  // cannot overflow. Leading zeros count towards the length: "00002" gives 2, while "000002" is
  // refused.
  if (word.empty() || word.size() > 5) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : word) {
    // Signs and spaces are refused as well, so "+50" gives none.
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // For "150" the value goes 1, 15, 150.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // Catches what the length check lets through, such as 70000, and makes the narrowing below
  // lossless.
  if (value < 2 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The requested level is checked twice: here against the requester's level, and by the job, which
// gets the requester's level too and has a refusal of its own.
boost::asio::awaitable<EventCompletion> run_channel_level_event(const SessionRuntime& runtime,
                                                                HandlerSlotScope* /*slot*/,
                                                                SessionEvent event) {
  const std::optional<protocol::ChannelSettingValue> decoded =
      decoded_event_message(event, protocol::decode_channel_level);
  SettingStart start = start_setting_command(
      runtime, event, decoded ? std::optional(decoded->channel) : std::nullopt, false);
  if (auto* done = std::get_if<EventCompletion>(&start)) {
    co_return *done;
  }
  SettingCommand& command = std::get<SettingCommand>(start);
  const int parsed = protocol::parse_user_level(decoded->value);
  if (parsed < 0) {
    // The rejected word is quoted back in the answer; if it does not decode, the answer carries an
    // empty word instead of failing.
    const std::string word = protocol::decode_session_text(event.utf8, decoded->value).value_or("");
    co_return complete_with_frames(event, command.reply.key(Key::INVALID_LEVEL, {{"level", word}}));
  }
  const auto new_level = static_cast<std::uint64_t>(parsed);
  // A minimum above the requester's own level would make the shared checks refuse that same
  // requester next time.
  if (!level_number_at_least(command.level, new_level)) {
    co_return complete_with_frames(event, command.reply.key(Key::PERMISSION_DENIED_BODY));
  }
  if (!runtime.channel_list) {
    co_return EventCompletion::RuntimeFailure;
  }
  // The closure owns copies of its values, so the job does not depend on this coroutine's locals.
  const auto job = [channel = command.channel, actor = command.level,
                    new_level](const ChannelJobs& jobs) {
    return jobs.set_level(channel, actor, new_level);
  };
  auto outcome = co_await await_channel_job(*runtime.channel_list, std::move(job));
  if (!outcome) {
    co_return EventCompletion::RuntimeFailure;
  }
  using Outcome = ChannelLevelChange::Outcome;
  // The channel can disappear or change while the job is awaited, so a missing channel is answered
  // here again although the snapshot found one.
  switch (outcome->outcome) {
  case Outcome::NoSuchChannel:
    co_return complete_with_frames(event, command.reply.key(Key::NO_SUCH_CHANNEL));
  case Outcome::Refused:
    co_return complete_with_frames(event, command.reply.key(Key::PERMISSION_DENIED_BODY));
  // Ends before the notice and the relay, so repeating the current level is silent for the members
  // and the linked servers.
  case Outcome::Unchanged:
    co_return complete_with_frames(event, {});
  case Outcome::Changed:
    break;
  }
  // The notice text and the member lookup below both dereference the name.
  if (!outcome->name) {
    co_return EventCompletion::RuntimeFailure;
  }
  const std::string level = channel_level_display_name(runtime, new_level);
  // A closure, because the same line may be needed twice: once with the real name and once with
  // the cloaked one.
  const auto notice = [&](std::string_view actor) {
    return render_protocol_text(Key::CHANNEL_LEVEL, runtime.language,
                                {{"actor", actor}, {"channel", *outcome->name}, {"level", level}});
  };
  // A cloaked actor is "Operator" to the Leeches and Users of the channel.
  const std::optional<std::string> hidden =
      command.requester.identity.cloaked ? std::optional(notice("Operator")) : std::nullopt;
  tell_channel_members(runtime, *outcome->name, notice(command.requester.identity.name), hidden);
  // The relay gets the requester's real name even when the members below Moderator saw "Operator".
  co_await relay_channel_command_to_links(runtime, event, command.requester.identity.name);
  co_return complete_with_frames(event, {});
}

boost::asio::awaitable<EventCompletion> run_channel_limit_event(const SessionRuntime& runtime,
                                                                HandlerSlotScope* /*slot*/,
                                                                SessionEvent event) {
  const std::optional<protocol::ChannelSettingValue> decoded =
      decoded_event_message(event, protocol::decode_channel_limit);
  SettingStart start = start_setting_command(
      runtime, event, decoded ? std::optional(decoded->channel) : std::nullopt, false);
  if (auto* done = std::get_if<EventCompletion>(&start)) {
    co_return *done;
  }
  SettingCommand& command = std::get<SettingCommand>(start);
  const std::optional<std::uint16_t> limit = parse_channel_member_limit(decoded->value);
  if (!limit) {
    co_return complete_with_frames(event, command.reply.key(Key::WRONG_NUMBER_OF_ARGUMENTS));
  }
  // A repeat of the limit in the snapshot ends here without queuing a job.
  if (*limit == command.live.member_limit || !runtime.channel_list) {
    co_return complete_with_frames(event, {});
  }
  const auto job = [channel = command.channel, value = *limit](const ChannelJobs& jobs) {
    return jobs.set_limit(channel, value);
  };
  auto outcome = co_await await_channel_job(*runtime.channel_list, std::move(job));
  if (!outcome) {
    co_return EventCompletion::RuntimeFailure;
  }
  // Compares the job's own values, not the snapshot's. If the snapshot said 100 and another
  // command set 200 first, a request for 200 finds 200 on both sides and is not announced.
  if (*outcome && (*outcome)->old_value != (*outcome)->new_value) {
    const std::string limit_text = std::to_string((*outcome)->new_value);
    tell_channel_members(runtime, (*outcome)->name,
                         render_protocol_text(Key::CHANNEL_LIMIT_WALLOP, runtime.language,
                                              {{"actor", command.requester.identity.name},
                                               {"channel", (*outcome)->name},
                                               {"limit", limit_text}}));
    co_await relay_channel_command_to_links(runtime, event, command.requester.identity.name);
  }
  co_return complete_with_frames(event, {});
}

// ---- Modes -------------------------------------------------------------------------------

std::optional<ChannelModeWordEffect> channel_mode_word_effect(std::string_view word) {
  struct Entry {
    std::string_view word;
    std::uint64_t bit;
    bool set;
  };
  // Four modes with a short and a long spelling, each to set and to clear, make 16 rows. The array
  // size must match the rows: a spare slot would hold an empty word and so match an empty input.
  static constexpr std::array<Entry, 16> kWords{{
      {"+r", ChannelModes::kRegistered, true},
      {"+registered", ChannelModes::kRegistered, true},
      {"-r", ChannelModes::kRegistered, false},
      {"-registered", ChannelModes::kRegistered, false},
      {"+p", ChannelModes::kPrivate, true},
      {"+private", ChannelModes::kPrivate, true},
      {"-p", ChannelModes::kPrivate, false},
      {"-private", ChannelModes::kPrivate, false},
      {"+m", ChannelModes::kModerated, true},
      {"+moderated", ChannelModes::kModerated, true},
      {"-m", ChannelModes::kModerated, false},
      {"-moderated", ChannelModes::kModerated, false},
      {"+t", ChannelModes::kTopic, true},
      {"+topic", ChannelModes::kTopic, true},
      {"-t", ChannelModes::kTopic, false},
      {"-topic", ChannelModes::kTopic, false},
  }};
  // The table is in lower case, so the input is folded first: "+P" matches "+p". Whole words are
  // compared, so "+pm" matches nothing.
  const std::string lowered = encoding::ascii_lowercase(word);
  for (const Entry& entry : kWords) {
    if (entry.word == lowered) {
      return ChannelModeWordEffect{entry.bit, entry.set};
    }
  }
  return std::nullopt;
}

// All words are folded into one target mask before anything is stored, so a command with several
// words runs at most one job and causes at most one operator notice and one relay. A command that
// changes nothing still gets the summary, which makes it usable as a query.
boost::asio::awaitable<EventCompletion> run_channel_mode_event(const SessionRuntime& runtime,
                                                               HandlerSlotScope* /*slot*/,
                                                               SessionEvent event) {
  const std::optional<protocol::ChannelModeChange> decoded =
      decoded_event_message(event, protocol::decode_channel_mode_change);
  SettingStart start = start_setting_command(
      runtime, event, decoded ? std::optional<std::string_view>(decoded->channel) : std::nullopt,
      true);
  if (auto* done = std::get_if<EventCompletion>(&start)) {
    co_return *done;
  }
  SettingCommand& command = std::get<SettingCommand>(start);
  FrameList answers;
  // Masked to the known modes, as is final_modes below, so other bits cannot make the two differ.
  std::uint64_t modes = command.live.modes & ChannelModes::kAll;
  // Three states: none when no word named the registered mode, otherwise what the last such word
  // asked for.
  std::optional<bool> registration;
  // Words apply from left to right and the last one wins: "+m -m" ends with the moderated bit
  // clear even if it was set before.
  for (const std::string& raw : decoded->modes) {
    const std::optional<std::string> word = protocol::decode_session_text(event.utf8, raw);
    if (!word) {
      continue;
    }
    const std::optional<ChannelModeWordEffect> effect = channel_mode_word_effect(*word);
    // An unknown word does not stop the rest: "+m +x +t" answers once for "+x" and still sets both
    // other modes.
    if (!effect) {
      append_frames(answers,
                    command.reply.key(Key::UNKNOWN_CHANNEL_MODE, {{"mode", *word}}, false));
      continue;
    }
    modes = effect->set ? (modes | effect->bit) : (modes & ~effect->bit);
    if (effect->bit == ChannelModes::kRegistered) {
      registration = effect->set;
    }
  }
  const bool registered = command.live.locally_defined;
  std::uint64_t final_modes = command.live.modes & ChannelModes::kAll;
  // Registration is compared with locally_defined and not only through its bit, so "+r" on a
  // channel that has the bit but is not locally defined still runs the job.
  if (modes != final_modes || (registration && *registration != registered)) {
    if (!runtime.channel_list) {
      co_return EventCompletion::RuntimeFailure;
    }
    const RegistrationRequest request =
        !registration
            ? RegistrationRequest::Unchanged
            : (*registration ? RegistrationRequest::Register : RegistrationRequest::Unregister);
    // The job receives the complete mask worked out from the snapshot, not a list of bits to flip.
    const auto job = [channel = command.channel, modes, request](const ChannelJobs& jobs) {
      return jobs.set_modes(channel, modes, request);
    };
    auto outcome = co_await await_channel_job(*runtime.channel_list, std::move(job));
    if (!outcome) {
      co_return EventCompletion::RuntimeFailure;
    }
    if (!*outcome) {
      co_return complete_with_frames(event, {});
    }
    final_modes = (*outcome)->new_value;
    // A job run only for the registration can leave the bits equal; then neither the operators nor
    // the linked servers are told.
    if ((*outcome)->old_value != (*outcome)->new_value) {
      operator_notice_channel_mode(
          runtime, command.requester.identity.name, (*outcome)->name,
          format_channel_mode_changes((*outcome)->old_value, (*outcome)->new_value));
      co_await relay_channel_command_to_links(runtime, event, command.requester.identity.name);
    }
  }
  if (command.requester.identity.level != UserLevel::Console || command.reply.route) {
    const std::string words = channel_mode_words(final_modes);
    // Appended last, after the answers for unknown words. The modes are the job's result, or the
    // snapshot's when no job was needed.
    append_frames(answers,
                  command.reply.key(Key::CHANNEL_MODE_SUMMARY,
                                    {{"channel", command.live.name}, {"modes", words}}, false));
  }
  co_return complete_with_frames(event, std::move(answers));
}

// ---- Topic -------------------------------------------------------------------------------

void flush_channel_notifications(const SessionRuntime& runtime, ChannelNotificationBatch batch,
                                 std::string_view channel, std::string_view text) {
  // The two deliveries are guarded separately, so either one works without the other.
  if (runtime.channel_registry) {
    deliver_membership_notifications(*runtime.channel_registry, std::move(batch));
  }
  if (runtime.guild) {
    runtime.guild->relay_channel_topic(channel, text);
  }
}

boost::asio::awaitable<EventCompletion> run_channel_topic_event(const SessionRuntime& runtime,
                                                                HandlerSlotScope* /*slot*/,
                                                                SessionEvent event) {
  // The membership test below dereferences the session.
  if (!event.session) {
    co_return EventCompletion::RuntimeFailure;
  }
  auto command = decoded_channel_command(runtime, event, protocol::decode_topic,
                                         Key::WRONG_NUMBER_OF_ARGUMENTS);
  if (!command) {
    co_return command.error();
  }
  // These references, like nick and live below, point into locals of this coroutine, so they stay
  // valid across the awaits.
  const ChannelCommandReply& reply = command->reply;
  const protocol::ChannelTopicChange& decoded = command->message;
  std::optional<std::string> channel = protocol::decode_session_text(event.utf8, decoded.channel);
  if (!channel) {
    co_return complete_with_frames(event, {});
  }
  auto snapshot = runtime.channel_registry->channel_snapshot(*channel);
  if (!snapshot && snapshot.error() != ChannelError::InvalidChannel) {
    co_return EventCompletion::RuntimeFailure;
  }
  // Unlike the other three events, an unknown channel gets an empty answer here.
  if (!snapshot || !*snapshot) {
    co_return complete_with_frames(event, {});
  }
  const ChannelSnapshot& live = **snapshot;
  // Read once and used again after the job, so a requester who leaves meanwhile is still treated
  // as a member.
  auto member = runtime.channel_registry->is_member_session(*channel, *event.session);
  if (!member) {
    co_return EventCompletion::RuntimeFailure;
  }
  const std::uint64_t level = user_level_number(command->requester.identity.level);
  const std::string& nick = command->requester.identity.name;
  std::optional<std::string> topic;
  if (*member) {
    // No topic in the message means a query: it answers the requester alone and changes nothing.
    if (!decoded.topic) {
      const auto name = protocol::encode_session_text_strict(event.utf8, live.name);
      if (!name) {
        co_return complete_with_frames(event, {});
      }
      // No frame is produced when the encoder gives none under the payload limit; the query then
      // ends with an empty answer.
      auto current = protocol::encode_topic(
          *name, protocol::encode_session_text(event.utf8, live.topic), runtime.max_payload);
      co_return complete_with_frames(event, current ? FrameList{std::move(*current)} : FrameList{});
    }
    // Rights come from the level, which must also reach the channel's minimum, or from being
    // listed by name among the channel's operators. Names are compared in Unicode lower case, with
    // the nick folded once in the capture.
    const bool operator_rights =
        (is_moderator_or_above(command->requester.identity.level) &&
         level_number_at_least(level, live.min_level)) ||
        std::ranges::any_of(live.operators,
                            [folded = encoding::unicode_lowercase(nick)](const std::string& entry) {
                              return encoding::unicode_lowercase(entry) == folded;
                            });
    // A set topic mode opens the topic to every member, the reverse of +t on IRC.
    if (!operator_rights && (live.modes & ChannelModes::kTopic) == 0) {
      co_return complete_with_frames(event, reply.key(Key::PERMISSION_DENIED_BODY));
    }
    topic = protocol::decode_session_text(event.utf8, *decoded.topic);
    if (!topic) {
      co_return complete_with_frames(event, {});
    }
  } else {
    // A non-member cannot query the topic, and a refusal here is silent, unlike the member's
    // "permission denied".
    if (is_user_or_below(command->requester.identity.level) || !decoded.topic) {
      co_return complete_with_frames(event, {});
    }
    topic = protocol::decode_session_text(event.utf8, *decoded.topic);
    if (!topic) {
      // Linked servers would still be told of the command; nothing is stored here.
      co_return complete_with_frames(event, {});
    }
  }
  if (!runtime.channel_list) {
    co_return EventCompletion::RuntimeFailure;
  }
  // Loaded only after the checks have passed, so a refused command or a query costs no settings
  // read.
  const std::optional<OpenNapRuntimeSettings> settings =
      co_await load_runtime_settings_on_pool(runtime);
  // Settings that could not be loaded count as rich text being off.
  const bool rich_text = settings && settings->channel_rtf_enabled;
  const auto job = [channel = *channel, text = *topic, rich_text](const ChannelJobs& jobs) {
    return jobs.set_topic(channel, text, rich_text);
  };
  auto change = co_await await_channel_job(*runtime.channel_list, std::move(job));
  if (!change) {
    co_return EventCompletion::RuntimeFailure;
  }
  if (*change) {
    // Copied because it is still needed after the notifications have been moved out of the same
    // result.
    const std::string name = (*change)->name;
    flush_channel_notifications(runtime, std::move((*change)->notifications), name, *topic);
    if (*member) {
      // This is the requester's level, not the channel's minimum level.
      const std::string level_text = channel_level_display_name(runtime, level);
      tell_channel_members(
          runtime, name,
          render_channel_topic_notice(runtime.language, nick, name, level_text, *topic, true));
      operator_notice_channel_topic(runtime, level_text, nick, name, *topic);
    }
    // Outside the member test, so a non-member's change is relayed as well.
    co_await relay_channel_command_to_links(runtime, event, nick);
  }
  co_return complete_with_frames(event, {});
}

} // namespace kestrum
