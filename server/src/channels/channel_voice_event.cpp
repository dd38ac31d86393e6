#include "channels/channel_voice_event.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "channels/channel_command_reply.hpp"
#include "channels/channel_list.hpp"
#include "channels/default_neighbours.hpp"
#include "channels/records/channel.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "core/user_level.hpp"
#include "delivery/egress/terminal_notices.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/names/login_names.hpp"
#include "protocol/channels/channel_grants.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/link_command_relay.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_builders.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using Key = ProtocolTextKey;

// A target as the voice job takes it: the resolved name and level (none: online nowhere).
VoiceTarget resolve_voice_target(const SessionRuntime& runtime, std::string_view raw, bool utf8) {
  std::string name = protocol::decode_session_text(utf8, raw)
                         .value_or(protocol::decode_session_text_lossy(true, raw));
  if (runtime.registry) {
    if (auto local = runtime.registry->snapshot_by_username(encoding::unicode_lowercase(name))) {
      return VoiceTarget{local->identity.name, user_level_number(local->identity.level)};
    }
  }
  if (runtime.user_directory) {
    if (auto remote = runtime.user_directory->lookup_network_user(name)) {
      return VoiceTarget{remote->name, user_level_number(remote->level)};
    }
  }
  return VoiceTarget{std::move(name), std::nullopt};
}

void log_target_delivery() {
  DiagnosticLine("KESTRUM_CHANNEL_VOICE_NOTICE_DEGRADED target-delivery").emit();
}

} // namespace

std::uint8_t voice_error_byte(std::uint8_t job_error) noexcept {
  switch (job_error) {
  case 0:
  case 1:
  case 3:
    return job_error;
  default:
    return 2;
  }
}

boost::asio::awaitable<void>
ChannelVoiceNeighbours::notify_linked_operators_of_voice(const SessionRuntime& runtime,
                                                         VoiceChangeNotice change) const {
  if (!runtime.channel_registry || !runtime.user_directory) {
    co_return;
  }
  ChannelRegistry& channels = *runtime.channel_registry;
  const std::vector<LinkedChannelMember> linked = channels.linked_member_list(change.channel);
  const ChannelEventEgress delivery(runtime);
  if (linked.empty() || delivery.get() == nullptr) {
    co_return;
  }
  const std::expected<std::string, ChannelError> target = channels.member_view(change.channel, change.target);
  if (!target) {
    DiagnosticLine("KESTRUM_CHANNEL_VOICE_NOTICE_DEGRADED notice-name")
        .field("error", error_text(target.error()))
        .emit();
    co_return;
  }
  // One notice a user, however many entries its links gave it.
  std::vector<std::string> told;
  told.reserve(linked.size());
  for (const LinkedChannelMember& member : linked) {
    std::string folded = encoding::unicode_lowercase(member.nick);
    if (std::ranges::find(told, folded) != told.end()) {
      continue;
    }
    told.push_back(std::move(folded));
    const std::optional<UserLevel> level = runtime.user_directory->remote_user_level(member.nick);
    const std::uint64_t level_number = user_level_number(level.value_or(UserLevel::User));
    const auto standing = channels.member_status(change.channel, member.nick, level_number);
    if (!standing || !*standing || !(*standing)->has_operator_rights) {
      continue;
    }
    std::optional<ResolvedUser> located = resolve_user_location(*delivery.get(), member.nick);
    if (!located || !std::holds_alternative<RemoteUserLocation>(located->user.location)) {
      continue; // a user here is told by the channel's own notice
    }
    const bool utf8 = located->text_encoding == 1;
    const auto name = protocol::encode_session_text_strict(utf8, change.channel);
    if (!name) {
      continue;
    }
    const std::string actor = notice_actor_name(change.actor_cloaked, change.actor, level_number);
    const std::string text =
        render_channel_voice_change(runtime.language, actor, *target, voice_change_of(change), true);
    protocol::Frame frame{protocol::wire(protocol::MessageType::ChannelPublic),
                          protocol::SharedBytes::freeze(*name + " Server " +
                                                        protocol::encode_session_text(utf8, text))};
    const EgressOutcome sent = co_await deliver_frames_to_location(
        *delivery.get(), std::move(located->user.location), std::move(frame));
    if (sent != EgressOutcome::Linked) {
      DiagnosticLine("KESTRUM_CHANNEL_VOICE_NOTICE_DEGRADED remote-operator-delivery").emit();
    }
  }
}

boost::asio::awaitable<void>
ChannelVoiceNeighbours::relay_voice_command(const SessionRuntime& runtime,
                                            std::uint16_t message_type, std::string payload,
                                            std::string actor) const {
  co_await broadcast_channel_text_to_links(runtime, message_type, std::move(actor), std::move(payload));
}

void notify_voice_change(const SessionRuntime& runtime, const VoiceChangeNotice& change) {
  if (!runtime.channel_registry || !runtime.registry) {
    return;
  }
  ChannelRegistry& channels = *runtime.channel_registry;
  // The channel's local operators.
  if (auto notices =
          channels.voice_change_notices(change.channel, change.actor, change.target,
                                        voice_change_of(change))) {
    (void)channels.deliver_channel_notification_batch(std::move(*notices));
  } else {
    DiagnosticLine("OPENNAP_CHANNEL_VOICE_NOTICE_DEGRADED")
        .field("error", error_text(notices.error()))
        .emit();
  }
  notify_voice_target(runtime, change);
}

VoiceChange voice_change_of(const VoiceChangeNotice& change) noexcept {
  if (!change.granted) {
    return VoiceChange::Taken;
  }
  return change.by_server ? VoiceChange::GivenByServer : VoiceChange::GivenByOperator;
}

void notify_voice_target(const SessionRuntime& runtime, const VoiceChangeNotice& change) {
  if (!runtime.channel_registry || !runtime.registry) {
    return;
  }
  ChannelRegistry& channels = *runtime.channel_registry;
  const std::string key = encoding::unicode_lowercase(change.target);
  const std::optional<SessionSnapshot> target = runtime.registry->snapshot_by_username(key);
  if (!target) {
    return;
  }
  auto standing = channels.member_status(change.channel, target->identity.name,
                                         user_level_number(target->identity.level));
  if (!standing) {
    DiagnosticLine("OPENNAP_CHANNEL_VOICE_NOTICE_DEGRADED")
        .field("error", error_text(standing.error()))
        .emit();
    return;
  }
  if (!*standing) {
    return;
  }
  const ChannelEventEgress delivery(runtime);
  if (delivery.get() == nullptr) {
    return;
  }
  const std::string actor = change.actor_cloaked ? std::string("Operator") : change.actor;
  if ((*standing)->is_member) {
    if (!notify_channel_voice_to_terminals(
            *delivery.get(), &channels, target->identity.name, change.channel,
            !change.granted   ? VoiceNotice::Removed
            : change.by_server ? VoiceNotice::GrantedByServer
                               : VoiceNotice::GrantedByOperator,
            actor,
            runtime.language, 1)) {
      log_target_delivery();
    }
    return;
  }
  const std::string text =
      change.granted ? render_protocol_text(change.by_server ? Key::VOICE6 : Key::VOICE,
                                            runtime.language,
                                            {{"actor", actor}, {"channel", change.channel}})
                     : render_protocol_text(Key::DEVOICE, runtime.language,
                                            {{"channel", change.channel}});
  if (deliver_text_frame_to_live_terminals(*delivery.get(), key, protocol::wire(protocol::MessageType::ErrorMessage),
                                           text) != EgressOutcome::Local) {
    log_target_delivery();
  }
}

boost::asio::awaitable<EventCompletion> run_channel_voice_event(const SessionRuntime& runtime,
                                                                HandlerSlotScope* /*slot*/,
                                                                SessionEvent event) {
  return execute_channel_voice_event(runtime, std::move(event),
                                     default_neighbours<ChannelVoiceNeighbours>());
}

boost::asio::awaitable<EventCompletion>
execute_channel_voice_event(const SessionRuntime& runtime, SessionEvent event,
                            const ChannelVoiceNeighbours& neighbours) {
  std::optional<SessionSnapshot> requester = event_sender_snapshot(runtime, event);
  const protocol::Frame* frame = event_frame(event);
  if (!requester || frame == nullptr || !runtime.channel_list) {
    co_return EventCompletion::RuntimeFailure;
  }
  const ChannelCommandReply reply = ChannelCommandReply::of(runtime, event, *requester);
  const std::uint16_t message_type = frame->message_type;
  const bool unvoice = message_type == protocol::wire(protocol::MessageType::ChannelUnvoice);
  const std::uint64_t level = user_level_number(requester->identity.level);
  if (unvoice && is_user_or_below(requester->identity.level)) {
    co_return complete_with_frames(event, reply.key(Key::PERMISSION_DENIED_BODY));
  }
  const std::optional<protocol::ChannelVoiceGrant> grant =
      decoded_event_message(event, protocol::decode_channel_voice_grant);
  if (!grant) {
    co_return complete_with_frames(event, reply.key(Key::WRONG_NUMBER_OF_ARGUMENTS));
  }
  const std::optional<std::string> channel = protocol::decode_session_text(event.utf8, grant->channel);
  if (!channel) {
    co_return complete_with_frames(event, {});
  }
  std::vector<VoiceTarget> targets;
  targets.reserve(grant->users.size());
  for (const std::string& raw : grant->users) {
    targets.push_back(resolve_voice_target(runtime, raw, event.utf8));
  }
  const std::string actor = requester->identity.name;
  const auto job = [actor, level, name = *channel, targets, unvoice](const ChannelJobs& jobs) {
    return jobs.set_voices(actor, level, name, targets, unvoice);
  };
  auto edit = co_await await_channel_job(*runtime.channel_list, std::move(job));
  if (!edit) {
    co_return EventCompletion::RuntimeFailure;
  }

  // While ERROR is off the job's texts are left out, through a route too.
  ChannelCommandReply texts = reply;
  texts.hide_errors = requester->identity.error_notice_off;
  const std::string shown = edit->name.value_or(*channel);
  switch (voice_error_byte(edit->error)) {
  case 0:
    break;
  case 1:
    co_return complete_with_frames(event, texts.key(Key::NO_SUCH_CHANNEL));
  case 3:
    co_return complete_with_frames(event, texts.key(Key::CHANNEL_NOT_MODERATED, {{"channel", shown}}));
  default:
    co_return complete_with_frames(event, texts.key(Key::PERMISSION_DENIED_BODY));
  }

  FrameList answers;
  const std::size_t count = std::min(targets.size(), edit->outcomes.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& target = targets[i].name;
    switch (edit->outcomes[i]) {
    case 0: {
      VoiceChangeNotice change{shown, actor, requester->identity.cloaked, target, !unvoice};
      notify_voice_change(runtime, change);
      co_await neighbours.notify_linked_operators_of_voice(runtime, std::move(change));
      break;
    }
    case 1:
      append_frames(answers,
                    texts.key(Key::INVALID_OPERATOR_USERNAME,
                              {{"username", utf8_prefix(target, kShownRefusedNameChars)}}));
      break;
    case 2:
      append_frames(answers, texts.key(Key::VOICE3, {{"username", target}, {"channel", shown}}));
      break;
    case 3:
      append_frames(answers, texts.key(Key::DEVOICE3, {{"username", target}, {"channel", shown}}));
      break;
    default:
      append_frames(answers, texts.key(Key::DEVOICE4, {{"username", target}}));
      break;
    }
  }
  std::string relayed = protocol::decode_session_text_lossy(event.utf8, frame->payload.view());
  co_await neighbours.relay_voice_command(runtime, message_type, std::move(relayed), actor);
  co_return complete_with_frames(event, std::move(answers));
}

} // namespace kestrum
