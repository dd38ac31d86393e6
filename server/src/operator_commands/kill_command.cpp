/*
 * Ends an online user's sessions in one coroutine that decides first and acts afterwards. Refusals
 * return early with reply frames, before anything has changed. Past the last check the order is
 * fixed: operators are told, the command goes to the linked servers, and the local terminals are
 * closed at the end. The console lookup and the relay can suspend, so what was read before them is
 * checked again before it is relied on.
 */
#include "operator_commands/kill_command.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "login/after_login/multi_login_terminals.hpp"
#include "operator_commands/operator_command_support.hpp"
#include "operator_commands/server_acts.hpp"
#include "registry/session_registry.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

boost::asio::awaitable<CommandResult> kill_user_with_status(const SessionRuntime& runtime,
                                                            UserCommandCall call) {
  // The error side already holds a finished result, so it is passed on as it is. On success the
  // references taken from it below stay valid across the awaits, because it lives in the coroutine
  // frame.
  std::expected<ModeratorCommand, CommandResult> start = start_moderator_command(runtime, call);
  if (!start) {
    co_return std::move(start.error());
  }
  const UserLevel actor_level = start->actor.level;
  const std::string& target_word = start->target;
  std::shared_ptr<LinkCommandRelay> relay = link_command_relay(runtime);
  const UserEgress egress = user_egress_of(runtime);
  const std::optional<OnlineUser> found = find_online_user(egress, target_word);
  if (!found) {
    co_return stopped_command(actor_reply(runtime, call,
                          render_protocol_text(ProtocolTextKey::OFFLINE2, runtime.language,
                                               {{"target", target_word}})));
  }
  const LocatedUser target = found->user;
  if (!outranks(actor_level, target.level)) {
    co_return stopped_command(actor_reply(runtime, call,
                          render_protocol_text(ProtocolTextKey::PERMISSION_DENIED_BODY,
                                               runtime.language, {})));
  }
  // Only an Elite target costs this lookup; for any other level nothing suspends before the notice
  // goes out.
  if (target.level == UserLevel::Elite) {
    std::string name = target.nick;
    const std::optional<LinkedConsole> attached =
        co_await find_attached_console(relay, std::move(name));
    if (attached) {
      co_return stopped_command(actor_reply(runtime, call,
                            render_protocol_text(ProtocolTextKey::PERMISSION_DENIED_BODY,
                                                 runtime.language, {})));
    }
  }
  // The lookup above may have let other work run, so the actor and the target are confirmed once
  // more before the first effect. A mismatch returns no frames.
  if (!confirm_actor(runtime, call) || !located_user_unchanged(runtime, target)) {
    co_return CommandResult{};
  }
  // Collected before the relay suspends, with the located session placed ahead of its siblings.
  // For a remote target the list stays empty, and nothing is closed here.
  std::vector<SessionSnapshot> terminals;
  if (const auto* local = std::get_if<LocalUserLocation>(&target.location)) {
    terminals = runtime.registry->sibling_session_snapshots(local->handle);
    terminals.insert(terminals.begin(), local->snapshot);
  }

  const std::string actor = start->actor.name;
  const std::string reason = command_reason(call);
  NoticeFields fields(notice_kind_id(NoticeKind::Kill), 0, actor, target.nick);
  fields.fields.emplace_back(notice_field_id(NoticeField::Reason), reason);
  const std::string notice = render_kill_notice(runtime.language, actor, target.nick, reason);
  (void)operator_notice_privileged_target(runtime, protocol::kUserModeKill, notice,
                                          std::move(fields));

  mark_remote_terminals_killed(runtime, call, target.nick);
  std::string relay_actor = actor;
  (void)co_await relay_user_command(relay, call, std::move(relay_actor),
                                    "KESTRUM_USER_KILL_DEGRADED link-broadcast");

  // The relay may have suspended too, so the terminals are closed only if the target is still the
  // one that was located. The result is Done either way, since the notice has gone out by then.
  if (!terminals.empty() && located_user_unchanged(runtime, target)) {
    // The user reads the reason too, in the operators' own sentence; a kill by a linked
    // server's console user is that server's (server_acts.hpp).
    const bool reasoned = !trim_white_space(reason).empty();
    // Kept in a local because the call below takes only a view of it, as it does of the notice. A
    // reason of nothing but blanks passes an empty view instead of the sentence.
    const std::optional<std::string> server = acting_linked_server(runtime, call);
    close_terminals_after_kill(runtime, terminals, true, target.level,
                               reasoned ? std::string_view(notice) : std::string_view(),
                               server ? std::string_view(*server) : std::string_view());
  }
  co_return CommandResult{{}, CommandStatus::Done, std::nullopt};
}

} // namespace kestrum
