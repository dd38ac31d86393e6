/*
 * Runs nuke and unregister through one coroutine, remove_account, in which a RemovalKind picks the
 * texts and the branches. The path goes from the actor's level and the target word over the online
 * user and the registered account to the deletion, and then to the notice. A nuke relays itself
 * and closes an online target's terminals before the account is looked up, so a failing store
 * still leaves the user disconnected. Unregister relays last, once the account and the live level
 * are settled. The actor is confirmed again before lasting steps, because it can leave or change
 * level while the coroutine is suspended.
 */
#include "operator_commands/account_removal_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "login/after_login/multi_login_terminals.hpp"
#include "operator_commands/operator_command_support.hpp"
#include "operator_commands/set_level_command.hpp"
#include "protocol/frames/error_texts.hpp"
#include "registry/session_registry.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_builders.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"
#include "texts/user_level_names.hpp"

namespace kestrum {
namespace {

using RemovalFrames = UserCommandOperations::Frames;

// Which of the two commands runs, and its texts.
struct RemovalKind {
  // True closes the target's terminals; false leaves the user connected and lowers it to User
  // level.
  bool nuke = true;
  ProtocolTextKey no_target;  // 195 or 266
  // A view of a string literal in both callers, so it stays valid across the awaits.
  std::string_view relay_failed;
};

// Gives one answer for two cases: an actor below Moderator, and an online target whose level is
// not below the actor's.
RemovalFrames removal_denied(const SessionRuntime& runtime, const UserCommandCall& call,
                             const RemovalKind& kind) {
  const std::string alias = server_alias(runtime);
  return actor_reply(runtime, call,
                     kind.nuke ? render_remote_nuke_failed(runtime.language, alias, true, true)
                               : render_remote_unregister_failed(runtime.language, alias, true, true));
}

// The call and the kind are taken by value so that the coroutine frame owns them across its
// awaits; the runtime is held by reference.
boost::asio::awaitable<CommandResult> remove_account(const SessionRuntime& runtime,
                                                     UserCommandCall call, RemovalKind kind) {
  const std::optional<CommandActor> acting = command_actor(call);
  if (!runtime.registry || !acting) {
    co_return CommandResult{};
  }
  const UserLevel actor_level = acting->level;
  // The level is judged before the target word, so a user below Moderator gets the denial even for
  // a command without a target.
  if (!is_moderator_or_above(actor_level)) {
    co_return stopped_command(removal_denied(runtime, call, kind));
  }
  const std::optional<std::string> target = command_target_word(call);
  if (!target) {
    co_return stopped_command(
        actor_reply(runtime, call, render_protocol_text(kind.no_target, runtime.language, {})));
  }
  const std::string actor = acting->name;
  std::shared_ptr<LinkCommandRelay> relay = link_command_relay(runtime);
  // The protected consoles are this server's to judge for its own operators; a linked
  // operator's server judged them before sending.
  std::vector<LinkedConsole> consoles;
  if (relay && !call.linked_actor) {
    // Fetched before the online lookup, so that no await lies between finding the online user and
    // judging its level.
    consoles = co_await relay->attached_consoles();
  }
  std::optional<LocatedUser> online;
  // For the actor's own name online stays empty: a nuke of oneself closes no terminals, and the
  // account check below refuses it because equal levels do not outrank each other.
  if (nick_key(*target) != nick_key(actor)) {
    const UserEgress egress = user_egress_of(runtime);
    if (std::optional<OnlineUser> found = find_online_user(egress, *target)) {
      online = found->user;
    }
  }

  if (online) {
    if (!outranks(actor_level, online->level)) {
      co_return stopped_command(removal_denied(runtime, call, kind));
    }
    // The console list is empty without a relay and for a linked operator, so this check passes
    // for them.
    if (at_least(online->level, UserLevel::Admin)) {
      if (const auto console = attached_console_named(consoles, *target)) {
        co_return stopped_command(
            attached_console_denied(runtime, call, online->level, *target, *console));
      }
    }
    if (kind.nuke) {
      // The online target and the actor are confirmed right before the first lasting step; a
      // change in either ends the command with nothing done.
      if (!located_user_unchanged(runtime, *online) || !confirm_actor(runtime, call)) {
        co_return CommandResult{};
      }
      std::vector<SessionSnapshot> terminals;
      if (const auto* local = std::get_if<LocalUserLocation>(&online->location)) {
        // Collected before the relay suspends, so the sessions closed afterwards are those found
        // now and not ones that log in meanwhile. A user behind a link leaves the list empty and
        // is reached through the relay.
        terminals = runtime.registry->sibling_session_snapshots(local->handle);
        terminals.insert(terminals.begin(), local->snapshot);
      }
      mark_remote_terminals_killed(runtime, call, online->nick);
      // A copy is moved into the relay, because the actor's name is needed again for the deletion
      // and the notice.
      std::string relay_actor = actor;
      (void)co_await relay_user_command(relay, call, std::move(relay_actor), kind.relay_failed);
      if (!terminals.empty()) {
        close_terminals_after_nuke(runtime, terminals, true);
      }
    }
  }

  // Stays empty without a login authority as well as for a name without an account, so a value
  // here also proves that login_authority can be used for the deletion.
  std::optional<RegisteredUserRecord> account;
  if (runtime.login_authority) {
    auto looked = co_await runtime.login_authority->lookup_account(*target);
    if (!looked) {
      // Only a nuke prints a line here; an unregister ends silently. An online nuke target has
      // already been closed and relayed by this point, so just the account is left as it was.
      if (kind.nuke) {
        DiagnosticLine(std::string("KESTRUM_USER_NUKE_DEGRADED account-lookup: ") +
                       std::string(protocol::error_text(looked.error())))
            .emit();
      }
      co_return CommandResult{};
    }
    account = std::move(*looked);
  }
  if (account) {
    // Judged apart from the online level, since the two can differ: a target online as User with
    // an Admin account passes a Moderator's first check and is refused here.
    if (!outranks(actor_level, account->level)) {
      co_return stopped_command(
          actor_reply(runtime, call,
                      render_protocol_text(ProtocolTextKey::PERMISSION_DENIED_BODY,
                                           runtime.language, {})));
    }
    if (at_least(account->level, UserLevel::Admin)) {
      if (const auto console = attached_console_named(consoles, *target)) {
        co_return stopped_command(
            attached_console_denied(runtime, call, account->level, *target, *console));
      }
    }
  } else if (!online) {
    // Neither online nor registered here: nothing to do.
    co_return CommandResult{{}, kind.nuke ? CommandStatus::Unchanged : CommandStatus::Failed,
                            std::nullopt};
  } else if (!kind.nuke && std::holds_alternative<LocalUserLocation>(online->location) &&
             !outranks(online->level, UserLevel::User)) {
    // A session of ours without an account, at User or below, has nothing to undo (and
    // unregistering must never raise a Leech).
    co_return CommandResult{};
  }
  // Any other online user without an account here is unregistered all the same: the user
  // loses the level an operator gave it, and the relay and the notice follow as after a
  // deletion (a user of a linked server may hold its account there).

  if (kind.nuke && !online) {
    // An online target was relayed above, so a nuke goes to the links once at most. An offline one
    // is relayed here, after its account has passed the level check.
    if (!confirm_actor(runtime, call)) {
      co_return CommandResult{};
    }
    std::string relay_actor = actor;
    (void)co_await relay_user_command(relay, call, std::move(relay_actor), kind.relay_failed);
  }
  // The account lookup and the relay may both have suspended, so the actor is confirmed directly
  // before the deletion.
  if (!confirm_actor(runtime, call)) {
    co_return CommandResult{};
  }
  if (account) {
    // A linked server's deletion: its server may have made it long ago (a link-up passes
    // deletions on), so it is not taken as made now.
    const DeletionVersion version =
        call.linked_actor ? DeletionVersion::AfterRemovedCopy : DeletionVersion::Now;
    const auto removed =
        co_await runtime.login_authority->unregister_account(account->id, actor, version);
    // A failed deletion ends the command before its notice. An unregister has told the links
    // nothing yet, while a nuke has already been relayed.
    if (!removed) {
      if (kind.nuke) {
        DiagnosticLine(std::string("KESTRUM_USER_NUKE_DEGRADED account-state: ") +
                       std::string(protocol::error_text(removed.error())))
            .emit();
      } else {
        DiagnosticLine("KESTRUM_UNREGISTER_DEGRADED account-state").emit();
      }
      co_return CommandResult{};
    }
  }

  const std::string reason = command_reason(call);
  // Nothing but the notice is left for a nuke, and an online user without an account gets here
  // too.
  if (kind.nuke) {
    NoticeFields fields(notice_kind_id(NoticeKind::Nuke), 0, actor, *target);
    fields.fields.emplace_back(notice_field_id(NoticeField::Reason), reason);
    (void)operator_notice_privileged_target(
        runtime, protocol::kUserModeKill,
        render_nuke_notice(runtime.language, actor, *target, reason), std::move(fields));
    co_return CommandResult{{}, CommandStatus::Done, std::nullopt};
  }

  if (online) {
    if (const auto* local = std::get_if<LocalUserLocation>(&online->location)) {
      // A linked operator has no session in this registry, so its level alone is passed.
      const std::optional<SessionHandle> acting_session =
          call.linked_actor ? std::nullopt : std::optional(call.requester);
      const UnregisterOutcome marked =
          runtime.registry->mark_user_unregistered(acting_session, local->handle, actor_level);
      // A refusal by the registry stops the command before the relay and the notice, whether or
      // not an account was deleted above.
      if (marked == UnregisterOutcome::NotPermitted ||
          marked == UnregisterOutcome::TargetOutranksActor) {
        co_return CommandResult{};
      }
      // With no account deleted, a session that left or was lowered meanwhile means
      // nothing changed: no relay, no notice.
      if (!account && marked != UnregisterOutcome::Done) {
        co_return CommandResult{};
      }
      if (marked == UnregisterOutcome::Done) {
        // The snapshot from the online lookup still holds the level from before the mark, which
        // the level change needs as its old value.
        const SessionIdentity& before = local->snapshot.identity;
        show_local_level_change(
            runtime, local->snapshot,
            LevelChange{before.level, UserLevel::User, before.name, before.cloaked});
      }
    } else if (const auto* remote = std::get_if<RemoteUserLocation>(&online->location)) {
      // A refusal ends the command; an entry already gone or already a User does not.
      std::optional<RemoteActor> remote_actor;
      if (call.linked_actor) {
        remote_actor = RemoteActor{call.linked_actor->nick, call.linked_actor->link_id,
                                   call.linked_actor->link_slot};
      }
      // Worked out while the directory entry still has its old level, and shown only if the reset
      // takes effect.
      RemoteLevelView view =
          remote_level_visibility(runtime, *remote, online->level, UserLevel::User);
      // 0 means the entry was reset and the change is shown; 2 is a refusal. 1, also used when
      // there is no directory, goes on to the relay and the notice without showing a level change.
      const std::uint8_t reset =
          runtime.user_directory
              ? runtime.user_directory->mark_remote_unregistered(
                    remote->nick, remote->link_id, remote->link_slot, actor_level, remote_actor)
              : 1;
      if (reset == 2) {
        co_return CommandResult{};
      }
      if (reset == 0) {
        show_remote_level_change(runtime, remote->nick, std::move(view));
      }
    }
  }
  std::string relay_actor = actor;
  (void)co_await relay_user_command(relay, call, std::move(relay_actor), kind.relay_failed);
  NoticeFields fields(notice_kind_id(NoticeKind::Unregister), 0, actor, *target);
  fields.fields.emplace_back(notice_field_id(NoticeField::Reason), reason);
  (void)operator_notice_privileged_target(
      runtime, protocol::kUserModeLevel,
      render_unregister_notice(runtime.language, actor, *target, reason), std::move(fields));
  co_return CommandResult{{}, CommandStatus::Done, std::nullopt};
}

} // namespace

boost::asio::awaitable<CommandResult> nuke_user_with_status(const SessionRuntime& runtime,
                                                            UserCommandCall call) {
  const RemovalKind kind{true, ProtocolTextKey::USER_KILL_INVALID_ARGUMENTS,
                         "KESTRUM_USER_NUKE_DEGRADED link-broadcast"};
  co_return co_await remove_account(runtime, std::move(call), kind);
}

boost::asio::awaitable<CommandResult> unregister_user_with_status(const SessionRuntime& runtime,
                                                                  UserCommandCall call) {
  // The key is used for its plain "Invalid arguments" text and has nothing to do with shares here.
  const RemovalKind kind{false, ProtocolTextKey::SHARE_INVALID_ARGUMENTS,
                         "KESTRUM_UNREGISTER_DEGRADED link-broadcast"};
  co_return co_await remove_account(runtime, std::move(call), kind);
}

} // namespace kestrum
