#include "channels/channel_command_relay.hpp"
#include "channels/channel_admin_events.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "channels/channel_command_reply.hpp"
#include "channels/channel_list.hpp"
#include "channels/records/channel_settings_reads.hpp"
#include "channels/registry/channel_operator_notices.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/user_level.hpp"
#include "persistence/names/list_filters.hpp"
#include "protocol/channels/channel_mode.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {
namespace {

using Key = ProtocolTextKey;

// The channel and reason of a drop or clear after the shared checks, or the event's end.
struct EvictionCommand {
  SessionSnapshot requester;
  ChannelCommandReply reply;
  std::string channel;
  std::string reason;
};
using EvictionStart = std::variant<EvictionCommand, EventCompletion>;

EvictionStart start_eviction_command(const SessionRuntime& runtime, SessionEvent& event,
                                     bool drop) {
  std::optional<SessionSnapshot> requester = event_sender_snapshot(runtime, event);
  if (!requester || !runtime.channel_registry || !runtime.channel_list) {
    return EventCompletion::RuntimeFailure;
  }
  const ChannelCommandReply reply = ChannelCommandReply::of(runtime, event, *requester);
  const protocol::Frame* frame = event_frame(event);
  std::optional<protocol::ChannelArgument> argument;
  if (frame != nullptr) {
    auto decoded =
        drop ? protocol::decode_channel_drop(*frame) : protocol::decode_channel_clear(*frame);
    if (decoded.is_parsed()) {
      argument = std::move(decoded.value());
    }
  }
  if (!argument) {
    return complete_with_frames(event, reply.key(Key::WRONG_NUMBER_OF_ARGUMENTS));
  }
  std::optional<std::string> channel = protocol::decode_session_text(event.utf8, argument->channel);
  std::optional<std::string> reason = protocol::decode_session_text(event.utf8, argument->argument);
  if (!channel || !reason) {
    return complete_with_frames(event, {});
  }
  return EvictionCommand{.requester = std::move(*requester),
                         .reply = reply,
                         .channel = std::move(*channel),
                         .reason = std::move(*reason)};
}

} // namespace

boost::asio::awaitable<EventCompletion> run_channel_drop_event(const SessionRuntime& runtime,
                                                               HandlerSlotScope* /*slot*/,
                                                               SessionEvent event) {
  EvictionStart start = start_eviction_command(runtime, event, true);
  if (auto* done = std::get_if<EventCompletion>(&start)) {
    co_return *done;
  }
  EvictionCommand& command = std::get<EvictionCommand>(start);
  const auto job = [channel = command.channel,
                    level = user_level_number(command.requester.identity.level)](
                       const ChannelJobs& jobs) { return jobs.drop_channel(channel, level); };
  auto result = co_await await_channel_job(*runtime.channel_list, std::move(job));
  if (!result) {
    co_return EventCompletion::RuntimeFailure;
  }
  using Outcome = ChannelDropResult::Outcome;
  if (result->outcome == Outcome::NoSuchChannel) {
    co_return complete_with_frames(event, command.reply.key(Key::NO_SUCH_CHANNEL));
  }
  if (result->outcome != Outcome::Applied || !result->name) {
    co_return complete_with_frames(event, command.reply.key(Key::PERMISSION_DENIED_BODY));
  }
  deliver_membership_notifications(*runtime.channel_registry, std::move(result->notifications));
  operator_notice_channel_drop(runtime, command.requester.identity.name, *result->name,
                               command.reason);
  co_await relay_channel_command_to_links(runtime, event, command.requester.identity.name);
  co_return complete_with_frames(event, {});
}

boost::asio::awaitable<EventCompletion> run_channel_clear_event(const SessionRuntime& runtime,
                                                                HandlerSlotScope* /*slot*/,
                                                                SessionEvent event) {
  EvictionStart start = start_eviction_command(runtime, event, false);
  if (auto* done = std::get_if<EventCompletion>(&start)) {
    co_return *done;
  }
  EvictionCommand& command = std::get<EvictionCommand>(start);
  // The job tells the operators once the members have been told; the runtime record
  // outlives the awaited job.
  const auto job =
      [&runtime, channel = command.channel, actor = command.requester.identity.name,
       reason = command.reason,
       level = user_level_number(command.requester.identity.level)](const ChannelJobs& jobs) {
        return jobs.clear_channel(channel, level, [&](const std::string& name) {
          operator_notice_channel_clear(runtime, runtime.language, actor, name, reason);
        });
      };
  auto result = co_await await_channel_job(*runtime.channel_list, std::move(job));
  if (!result) {
    co_return EventCompletion::RuntimeFailure;
  }
  using Outcome = ClearChannelOutcome::Outcome;
  switch (result->outcome) {
  case Outcome::NoSuchChannel:
    co_return complete_with_frames(event, command.reply.key(Key::NO_SUCH_CHANNEL));
  case Outcome::LevelTooHigh:
    co_return complete_with_frames(event, command.reply.key(Key::PERMISSION_DENIED_BODY));
  case Outcome::Cleared:
    co_await relay_channel_command_to_links(runtime, event, command.requester.identity.name);
    break;
  }
  co_return complete_with_frames(event, {});
}

boost::asio::awaitable<EventCompletion> run_channel_create_event(const SessionRuntime& runtime,
                                                                 HandlerSlotScope* /*slot*/,
                                                                 SessionEvent event) {
  std::optional<SessionSnapshot> requester = event_sender_snapshot(runtime, event);
  if (!requester || !runtime.channel_registry || !runtime.channel_list) {
    co_return EventCompletion::RuntimeFailure;
  }
  const ChannelCommandReply reply = ChannelCommandReply::of(runtime, event, *requester);
  // Read strictly: bytes that are no text in the session's code page name no channel,
  // and a stored channel must not be named with what stood in for them.
  const protocol::Frame* frame = event_frame(event);
  const std::optional<std::string> decoded =
      frame != nullptr ? protocol::decode_session_text(event.utf8, frame->payload.view())
                       : std::nullopt;
  if (!decoded || !is_keyable_name(*decoded)) {
    co_return complete_with_frames(event, reply.key(Key::ADD_CHANNEL_INVALID_ARGUMENTS));
  }
  const std::string& name = *decoded;
  const std::optional<OpenNapRuntimeSettings> settings =
      co_await load_runtime_settings_on_pool(runtime);
  const bool prepend =
      settings ? settings->prepend_channel_hash : OpenNapRuntimeSettings{}.prepend_channel_hash;
  const auto job = [name, prepend](const ChannelJobs& jobs) {
    return jobs.register_channel(name, prepend, false);
  };
  auto result = co_await await_channel_job(*runtime.channel_list, std::move(job));
  if (!result) {
    co_return complete_with_frames(event, reply.key(Key::ADD_CHANNEL_INVALID_ARGUMENTS));
  }
  using Outcome = ChannelRegistration::Outcome;
  switch (result->outcome) {
  case Outcome::Created:
    operator_notice_channel_created(runtime, requester->identity.level, requester->identity.name,
                                    result->name);
    co_return complete_with_frames(event, {});
  case Outcome::Exists:
    co_return complete_with_frames(event, {});
  case Outcome::TooManyChannels:
    break;
  }
  co_return complete_with_frames(event, reply.key(Key::TOO_MANY_CHANNELS));
}

} // namespace kestrum
