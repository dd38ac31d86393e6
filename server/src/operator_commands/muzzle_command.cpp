/*
 * Resolves a muzzle, unmuzzle or toggle request into one wanted state and applies it where the
 * user is found: the local session, the directory entry of a remote user, the stored account, or a
 * live state and the account together. The live state is changed before the stored flag, and
 * operators, the user's terminals and the linked servers hear of it only afterwards. The account
 * lookup and the database write suspend, so live state is read after the lookup and each change
 * carries the old value it was decided on.
 */
#include "operator_commands/muzzle_command.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "operator_commands/operator_command_support.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_builders.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using MuzzleFrames = UserCommandOperations::Frames;

enum class MuzzleMode : std::uint8_t { Muzzle, Unmuzzle, Toggle };

// Any type other than the two tested counts as Muzzle, so a new message type routed here needs its
// own branch or it will muzzle.
MuzzleMode muzzle_mode_of(std::uint16_t type) {
  if (type == protocol::wire(protocol::MessageType::Unmuzzle)) {
    return MuzzleMode::Unmuzzle;
  }
  if (type == protocol::wire(protocol::MessageType::MuzzleToggle)) {
    return MuzzleMode::Toggle;
  }
  return MuzzleMode::Muzzle;
}

MuzzleFrames muzzle_reply(const SessionRuntime& runtime, const UserCommandCall& call,
                          ProtocolTextKey key) {
  return actor_reply(runtime, call, render_protocol_text(key, runtime.language, {}));
}

} // namespace

// The user counts as told when one terminal took the notice; only when every send failed
// is that written.
void tell_muzzled_terminals(const SessionRuntime& runtime, std::string_view name, bool muzzled,
                            std::string_view reason) {
  // Both flags are needed: with three terminals of which one takes the frame, nothing is logged,
  // and with no terminals at all neither flag is set and nothing is logged either.
  bool told = false;
  bool failed = false;
  for (const SessionSnapshot& terminal : runtime.registry->snapshots_by_username(nick_key(name))) {
    // The text is rendered anew for each terminal, since terminals of one user can differ in
    // encoding. A notice that cannot be encoded within the payload limit counts as a failed send.
    const bool utf8 = terminal.identity.text_encoding != 0;
    auto frame = protocol::encode_error_message(
        render_own_muzzle_notice(runtime.language, muzzled, reason, utf8), runtime.max_payload);
    if (frame && runtime.registry->offer_frame(terminal.handle, std::move(*frame))) {
      told = true;
    } else {
      failed = true;
    }
  }
  if (failed && !told) {
    DiagnosticLine("KESTRUM_USER_MUZZLE_DEGRADED target-notice").emit();
  }
}

boost::asio::awaitable<CommandResult> muzzle_user_with_status(const SessionRuntime& runtime,
                                                              UserCommandCall call) {
  std::expected<ModeratorCommand, CommandResult> start = start_moderator_command(runtime, call);
  if (!start) {
    co_return std::move(start.error());
  }
  const UserLevel actor_level = start->actor.level;
  const std::string& target = start->target;
  const MuzzleMode mode = muzzle_mode_of(call.request.message_type);
  const UserEgress egress = user_egress_of(runtime);
  const std::optional<OnlineUser> online = find_online_user(egress, target);
  // A toggle needs an online user, while a plain muzzle or unmuzzle can also reach an offline
  // account. Testing this first spares the account lookup.
  if (!online && mode == MuzzleMode::Toggle) {
    co_return stopped_command(muzzle_reply(runtime, call, ProtocolTextKey::NO_SUCH_USER));
  }
  std::optional<RegisteredUserRecord> account;
  // Without a login authority the account stays empty and only online users can be handled. The
  // write further down relies on this: an account being present means the authority exists.
  if (runtime.login_authority) {
    auto looked = co_await runtime.login_authority->lookup_account(target);
    // A failed lookup ends the command without a reply, whereas a lookup that finds no account
    // goes on, as an online user may have none.
    if (!looked) {
      co_return CommandResult{};
    }
    account = std::move(*looked);
  }
  if (!online && !account) {
    co_return stopped_command(muzzle_reply(runtime, call, ProtocolTextKey::NO_SUCH_USER));
  }

  // The current state: online first, else the stored flag.
  bool current = false;
  // These point into the located user held in the coroutine frame, so they survive the later
  // awaits. Both stay null for an offline user, and the steps below use that to tell the cases
  // apart.
  const LocalUserLocation* local = nullptr;
  const RemoteUserLocation* remote = nullptr;
  if (online) {
    local = std::get_if<LocalUserLocation>(&online->user.location);
    remote = std::get_if<RemoteUserLocation>(&online->user.location);
    if (local) {
      // The lookup may have suspended, so the session is read afresh instead of trusting the
      // snapshot taken when the user was located.
      const std::optional<SessionSnapshot> now = runtime.registry->snapshot_by_session(local->handle);
      if (!now) {
        co_return CommandResult{};
      }
      // A flood muzzle that is still running counts as muzzled, so a toggle on such a user lifts
      // it.
      current = now->identity.muzzled ||
                runtime.registry->flood_muzzle_outlasts(local->handle, std::chrono::steady_clock::now());
    } else if (remote) {
      const std::optional<NetworkUserView> entry =
          runtime.user_directory ? runtime.user_directory->lookup_network_user(remote->nick)
                                 : std::nullopt;
      // The name alone is not enough: the entry must still sit on the same link and slot, or it is
      // no longer the user that was located.
      if (!entry || entry->link_id != remote->link_id || entry->link_slot != remote->link_slot) {
        co_return CommandResult{};
      }
      current = entry->muzzled;
    }
  } else {
    current = (account->state_bits & kMuzzledStateBit) != 0;
  }
  // With a current state of true, Toggle gives false, Muzzle gives true and Unmuzzle gives false.
  const bool wanted = mode == MuzzleMode::Toggle ? !current : mode == MuzzleMode::Muzzle;
  const UserLevel target_level = online ? online->user.level : account->level;
  // Rank is asked for only when muzzling, so an actor may lift the muzzle of a user he could not
  // muzzle himself.
  if (wanted && !outranks(actor_level, target_level)) {
    co_return stopped_command(muzzle_reply(runtime, call, ProtocolTextKey::PERMISSION_DENIED_BODY));
  }
  if (wanted == current) {
    co_return stopped_command(
        actor_reply(runtime, call, render_not_muzzled(runtime.language, wanted ? 1 : 0, true)));
  }
  // Last check before the first change, needed because the actor may have gone or changed during
  // the lookup.
  if (!confirm_actor(runtime, call)) {
    co_return CommandResult{};
  }

  if (local) {
    if (runtime.registry->set_muzzled(local->handle, current, wanted) != MuzzleOutcome::Changed) {
      co_return CommandResult{};
    }
    // The flood state counted towards the current state above; left in place, it could keep the
    // user muzzled after the flag is cleared.
    if (!wanted) {
      (void)runtime.registry->clear_flood_state(local->handle, std::chrono::steady_clock::now());
    }
  } else if (remote) {
    if (!runtime.user_directory ||
        runtime.user_directory->set_remote_muzzled(remote->nick, remote->link_id,
                                                   remote->link_slot, current, wanted) != 0) {
      co_return CommandResult{};
    }
  }
  // The stored flag is compared on its own because it can differ from the live state: a user live
  // unmuzzled but stored as muzzled needs no write when he is muzzled.
  const bool stored_muzzled = account && (account->state_bits & kMuzzledStateBit) != 0;
  if (account && stored_muzzled != wanted) {
    // The job captures its values by copy, as it runs on the blocking pool while this coroutine
    // waits, and passes the old flag along with the new one.
    auto job = [database = runtime.login_authority->database(), id = account->id, stored_muzzled,
                wanted]() { return swap_muzzle_flag(database, id, stored_muzzled, wanted); };
    const auto written = co_await runtime.login_authority->run_blocking(std::move(job));
    if (written && *written) {
      post_text_message(runtime, account->username);
      if (call.linked_actor) {
        publish_relayed_account_change(runtime, account->username);
      }
    } else if (!online) {
      // For an offline user the stored flag is the whole change, so a failed write ends here and
      // nobody is told. An online user's live change already holds, so that case is logged and
      // goes on.
      co_return CommandResult{};
    } else {
      DiagnosticLine("KESTRUM_USER_MUZZLE_DEGRADED persistence").emit();
    }
  }

  const std::string actor = start->actor.name;
  const std::string reason = command_reason(call);
  const std::string shown = online ? online->user.nick : account->username;
  NoticeFields fields(notice_kind_id(wanted ? NoticeKind::Muzzle : NoticeKind::MuzzleClear), 1,
                      actor, shown);
  fields.fields.emplace_back(notice_field_id(NoticeField::Reason), reason);
  (void)operator_notice_subscribers(
      runtime, protocol::kUserModeMuzzle,
      render_muzzle_notice(runtime.language, actor, shown, wanted, reason), kMuzzleNoticeLabel,
      std::move(fields));
  if (local) {
    tell_muzzled_terminals(runtime, shown, wanted, reason);
  }

  std::shared_ptr<LinkCommandRelay> relay = link_command_relay(runtime);
  if (relay) {
    std::string payload(call.request.payload.view());
    std::string relay_actor = actor;
    // Linked servers get the resolved direction instead of the toggle, which a server holding
    // another state would turn the opposite way. A toggle from unmuzzled goes out as Muzzle.
    const std::uint16_t type = protocol::wire(wanted ? protocol::MessageType::Muzzle
                                                     : protocol::MessageType::Unmuzzle);
    if (!co_await relay->relay_user_command(type, std::move(relay_actor), std::move(payload),
                                            call.utf8, call.linked_actor.has_value())) {
      DiagnosticLine("KESTRUM_USER_MUZZLE_DEGRADED link-broadcast").emit();
    }
  }
  // The relayed command sets one directory entry of the user on each server, and a user
  // logged in on several servers has one there per server: his record, sent from here
  // after the command, makes every server's entry of this server's terminal follow it.
  if (const std::shared_ptr<LinkHook> hook = local ? user_update_hook(runtime) : nullptr) {
    hook->sync_user(shown);
  }
  // The wanted state goes back with the status, so the caller of a toggle learns which way it
  // went.
  co_return CommandResult{{}, CommandStatus::Done, wanted};
}

} // namespace kestrum
