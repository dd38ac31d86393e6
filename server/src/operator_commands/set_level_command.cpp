#include "operator_commands/set_level_command.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "accounts/login_auth.hpp"
#include "channels/registry/channel_notification_delivery.hpp"
#include "channels/registry/channel_registry.hpp"
#include "commands/cloak_change.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "operator_commands/operator_command_support.hpp"
#include "operator_commands/server_acts.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "protocol/channels/chat_command.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/users/operator_command.hpp"
#include "registry/session_registry.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_builders.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"
#include "texts/user_level_names.hpp"

namespace kestrum {
namespace {

using LevelFrames = UserCommandOperations::Frames;

LevelFrames level_reply(const SessionRuntime& runtime, const UserCommandCall& call,
                        ProtocolTextKey key,
                        std::initializer_list<TextArg> args = {}) {
  return actor_reply(runtime, call, render_protocol_text(key, runtime.language, args));
}

// Who changes the level: a session (the call's requester, re-checked after the awaits)
// or the server's console user, which has no session to re-check or to answer. With
// `announce_as_server` the operators' notice names the server instead of the actor.
struct LevelActor {
  std::string name;
  UserLevel level = UserLevel::User;
  bool session = true;
  bool announce_as_server = false;
};

struct LevelOutcome {
  LevelFrames frames;
  bool changed = false;
};

CommandResult command_result_of(LevelOutcome outcome) {
  if (outcome.changed) {
    return CommandResult{std::move(outcome.frames), CommandStatus::Done, std::nullopt};
  }
  return stopped_command(std::move(outcome.frames));
}

boost::asio::awaitable<LevelOutcome> apply_level_request(const SessionRuntime& runtime,
                                                         const UserCommandCall& call,
                                                         const LevelActor& actor_of_call) {
  const UserLevel actor_level = actor_of_call.level;
  if (!is_moderator_or_above(actor_level)) {
    co_return LevelOutcome{level_reply(runtime, call, ProtocolTextKey::PERMISSION_DENIED_BODY)};
  }
  const std::optional<protocol::UserLevelChange> request =
      protocol::decode_set_user_level(call.request.payload.view());
  if (!request) {
    co_return LevelOutcome{level_reply(runtime, call, ProtocolTextKey::SET_USER_LEVEL_INVALID_ARGUMENTS)};
  }
  const std::optional<std::string> target = protocol::decode_session_text(call.utf8, request->target);
  const std::optional<std::string> word = protocol::decode_session_text(call.utf8, request->level);
  if (!target || target->empty() || !word) {
    co_return LevelOutcome{level_reply(runtime, call, ProtocolTextKey::SET_USER_LEVEL_INVALID_ARGUMENTS)};
  }
  const int parsed = protocol::parse_user_level(*word);
  if (parsed < 0) {
    co_return LevelOutcome{level_reply(runtime, call, ProtocolTextKey::INVALID_LEVEL, {{"level", *word}})};
  }
  const auto new_level = static_cast<UserLevel>(parsed);
  if (at_least(new_level, actor_level)) {
    co_return LevelOutcome{level_reply(runtime, call, ProtocolTextKey::PERMISSION_DENIED_BODY)};
  }

  std::shared_ptr<LinkCommandRelay> relay = link_command_relay(runtime);
  const UserEgress egress = user_egress_of(runtime);
  std::optional<OnlineUser> online = find_online_user(egress, *target);
  std::vector<LinkedConsole> consoles;
  if (relay) {
    consoles = co_await relay->attached_consoles();
  }
  const std::optional<LinkedConsole> attached = attached_console_named(consoles, *target);
  if (online) {
    if (at_least(online->user.level, actor_level)) {
      co_return LevelOutcome{level_reply(runtime, call, ProtocolTextKey::PERMISSION_DENIED_BODY)};
    }
    if (attached && at_least(online->user.level, UserLevel::Admin) && new_level != UserLevel::Elite) {
      co_return LevelOutcome{
          attached_console_denied(runtime, call, online->user.level, *target, *attached)};
    }
  }
  const LocalUserLocation* local =
      online ? std::get_if<LocalUserLocation>(&online->user.location) : nullptr;
  const RemoteUserLocation* remote =
      online ? std::get_if<RemoteUserLocation>(&online->user.location) : nullptr;
  if (remote && !located_user_unchanged(runtime, online->user)) {
    co_return LevelOutcome{};
  }
  if (local) {
    const std::optional<SessionSnapshot> now = runtime.registry->snapshot_by_session(local->handle);
    if (!now || now->identity.level != online->user.level) {
      co_return LevelOutcome{};
    }
  }

  std::optional<RegisteredUserRecord> account;
  if (runtime.login_authority) {
    auto looked = co_await runtime.login_authority->lookup_account(*target);
    if (!looked) {
      co_return LevelOutcome{};
    }
    account = std::move(*looked);
  }
  if (!online) {
    if (!account) {
      co_return LevelOutcome{level_reply(runtime, call, ProtocolTextKey::SET_USER_LEVEL_NO_SUCH_USER)};
    }
    if (at_least(account->level, actor_level)) {
      co_return LevelOutcome{level_reply(runtime, call, ProtocolTextKey::PERMISSION_DENIED_BODY)};
    }
    if (attached && at_least(account->level, UserLevel::Admin) && new_level != UserLevel::Elite) {
      co_return LevelOutcome{
          attached_console_denied(runtime, call, account->level, *target, *attached)};
    }
  }
  if (attached && (new_level == UserLevel::Admin || new_level == UserLevel::Console)) {
    co_return LevelOutcome{attached_console_denied(runtime, call, new_level, *target, *attached)};
  }
  if ((actor_of_call.session || call.linked_actor) && !confirm_actor(runtime, call)) {
    co_return LevelOutcome{};
  }

  const std::string shown = online ? online->user.nick : account->username;
  const std::string& actor = actor_of_call.name;
  if (account && account->level != new_level) {
    auto job = [database = runtime.login_authority->database(), id = account->id,
                old_level = account->level, new_level, actor]() {
      return change_user_level(database, id, old_level, new_level, actor);
    };
    const auto stored = co_await runtime.login_authority->run_blocking(std::move(job));
    if (!stored) {
      co_return LevelOutcome{};
    }
    if (call.linked_actor) {
      publish_relayed_account_change(runtime, account->username);
    }
  }
  if (local) {
    const std::optional<SessionHandle> acting_session =
        actor_of_call.session ? std::optional(call.requester) : std::nullopt;
    // The session keeps the account it logged in with, or none: an unregistered user's
    // raised level lasts as long as the session, and an account of the same name that
    // the user never logged in to is not theirs to take.
    const LevelChangeOutcome changed =
        runtime.registry->set_user_level(acting_session, local->handle, actor_level,
                                         online->user.level, new_level, std::nullopt);
    if (changed.kind != LevelChangeOutcome::Kind::Changed) {
      co_return LevelOutcome{};
    }
    show_local_level_change(runtime, local->snapshot, *changed.change);
  } else if (remote) {
    // The members here see a cloaked user of a linked server come and go as its level
    // crosses Moderator, as its own server's members do.
    RemoteLevelView remote_view =
        remote_level_visibility(runtime, *remote, online->user.level, new_level);
    std::optional<RemoteActor> remote_actor;
    if (call.linked_actor) {
      remote_actor = RemoteActor{call.linked_actor->nick, call.linked_actor->link_id,
                                 call.linked_actor->link_slot};
    }
    if (!runtime.user_directory ||
        runtime.user_directory->set_remote_level(remote->nick, remote->link_id, remote->link_slot,
                                                 online->user.level, new_level, actor_level,
                                                 remote_actor) != 0) {
      co_return LevelOutcome{};
    }
    show_remote_level_change(runtime, shown, std::move(remote_view));
  }
  post_text_message(runtime, shown);

  std::string relay_actor = actor;
  (void)co_await relay_user_command(relay, call, std::move(relay_actor),
                                    "KESTRUM_SET_USER_LEVEL_DEGRADED link-broadcast");
  // A linked server's console user is that server setting the level (server_acts.hpp).
  if (const std::optional<std::string> server = acting_linked_server(runtime, call)) {
    tell_level_set_by_server(runtime, *server, shown, new_level);
    co_return LevelOutcome{LevelFrames{}, true};
  }
  const std::string new_level_name = level_display_name(runtime, new_level);
  const std::string notice =
      actor_of_call.announce_as_server
          ? render_level_set_notice(runtime.language, runtime.server_name, shown, new_level_name,
                                    user_level_number(new_level))
          : render_user_level_changed_notice(runtime.language, actor, shown, new_level_name,
                                             user_level_number(new_level));
  NoticeFields fields(notice_kind_id(NoticeKind::LevelChange), actor_of_call.announce_as_server ? 0 : 1,
                      actor_of_call.announce_as_server ? runtime.server_name : actor, shown);
  fields.fields.emplace_back(notice_field_id(NoticeField::Level), std::to_string(user_level_number(new_level)));
  (void)operator_notice_subscribers(runtime, protocol::kUserModeLevel, notice, kLevelNoticeLabel,
                                    std::move(fields));
  co_return LevelOutcome{LevelFrames{}, true};
}

} // namespace

RemoteLevelView remote_level_visibility(const SessionRuntime& runtime,
                                        const RemoteUserLocation& remote, UserLevel old_level,
                                        UserLevel new_level) {
  RemoteLevelView view;
  if (!runtime.user_directory) {
    return view;
  }
  for (const NetworkUserView& entry : runtime.user_directory->remote_user_entries(remote.nick)) {
    if (entry.link_id != remote.link_id || entry.link_slot != remote.link_slot) {
      continue;
    }
    view.uncloaks = entry.cloaked && !is_moderator_or_above(new_level);
    view.link_speed = entry.link_speed;
    if (runtime.channel_registry) {
      const std::vector<std::string> channels = runtime.channel_registry->channels_of_linked_user(
          entry.name, std::pair{entry.link_id, entry.link_slot});
      const CloakedUser user{entry.name, entry.shared_files, entry.cloaked, entry.link_speed};
      view.notices = runtime.channel_registry->level_visibility_notices(
          channels, user, std::nullopt, user_level_number(old_level), user_level_number(new_level));
    }
    break;
  }
  return view;
}

void show_remote_level_change(const SessionRuntime& runtime, std::string_view name,
                              RemoteLevelView view) {
  report_notification_drops(deliver_channel_notification_batch(std::move(view.notices)),
                            "channel-membership");
  if (view.uncloaks) {
    finish_level_uncloak(runtime, name, view.link_speed, false);
  }
}

void show_local_level_change(const SessionRuntime& runtime, const SessionSnapshot& user,
                             const LevelChange& change) {
  std::vector<ChannelNotification> visibility;
  if (runtime.channel_registry) {
    // Built before the member entries take the new level: the notices judge the user by
    // the level the entries still record.
    std::vector<std::string> channels;
    if (auto listed = runtime.channel_registry->channels_of_session(user.handle)) {
      channels = std::move(*listed);
    }
    const CloakedUser shown{change.name, user.identity.shared_files, change.cloaked,
                            user.identity.link_speed};
    visibility = runtime.channel_registry->level_visibility_notices(
        channels, shown, user.handle, user_level_number(change.old_level),
        user_level_number(change.new_level));
    runtime.channel_registry->update_member_level(change.name, user_level_number(change.new_level));
  }
  report_notification_drops(deliver_channel_notification_batch(std::move(visibility)),
                            "channel-membership");
  if (change.cloaked && !is_moderator_or_above(change.new_level)) {
    finish_level_uncloak(runtime, change.name, user.identity.link_speed, true);
  }
}

boost::asio::awaitable<LevelFrames> set_user_level_command(const SessionRuntime& runtime,
                                                           UserCommandCall call) {
  const std::optional<CommandActor> acting = command_actor(call);
  if (!runtime.registry || !acting) {
    co_return LevelFrames{};
  }
  // A linked actor has no session here: it is re-confirmed in the directory instead.
  const LevelActor actor{acting->name, acting->level, !call.linked_actor};
  LevelOutcome outcome = co_await apply_level_request(runtime, call, actor);
  co_return std::move(outcome.frames);
}

boost::asio::awaitable<CommandResult> set_user_level_as_server(const SessionRuntime& runtime,
                                                               UserCommandCall call) {
  if (!runtime.registry || !call.snapshot) {
    co_return CommandResult{};
  }
  const LevelActor actor{call.snapshot->identity.name, call.snapshot->identity.level, true, true};
  co_return command_result_of(co_await apply_level_request(runtime, call, actor));
}

boost::asio::awaitable<bool> set_user_level_as_console(const SessionRuntime& runtime,
                                                       std::string actor_name,
                                                       UserLevel actor_level, std::string payload,
                                                       bool utf8) {
  if (!runtime.registry) {
    co_return false;
  }
  UserCommandCall call;
  call.runtime = &runtime;
  call.request = protocol::Frame{protocol::wire(protocol::MessageType::SetUserLevel),
                                 protocol::SharedBytes::freeze(std::move(payload))};
  call.utf8 = utf8;
  const LevelActor actor{std::move(actor_name), actor_level, false};
  const LevelOutcome outcome = co_await apply_level_request(runtime, call, actor);
  co_return outcome.changed;
}

} // namespace kestrum
