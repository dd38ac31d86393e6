/*
 * Lets an Admin set another user's password and passes the change on once it is stored. Level and
 * decoding checks come first, then the console, online and account lookups, then the level
 * comparison and the password itself. The text message, the password remembered by live sessions,
 * the operators' notice and the relay follow the store write, so a failed write announces nothing.
 * Refusals are answered with frames, while store failures and a late change of actor or target
 * return none. The decoded and the raw copy made here sit in WipedPassword objects, which wipe
 * them at any co_return.
 */
#include "operator_commands/alter_password_command.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "delivery/egress/user_egress.hpp"
#include "operator_commands/operator_command_support.hpp"
#include "persistence/accounts/password_change.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "protocol/users/moderation_request.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_services.hpp"
#include "runtime/session_small_replies.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using AlterFrames = UserCommandOperations::Frames;

// Holds the password bytes and wipes them when the command ends.
struct WipedPassword {
  std::string bytes;
  WipedPassword() = default;
  // Barring the copy also keeps the compiler from adding a move, so the bytes cannot pass into a
  // second object that would have to be wiped as well.
  WipedPassword(const WipedPassword&) = delete;
  WipedPassword& operator=(const WipedPassword&) = delete;
  ~WipedPassword() { wipe_secret(bytes); }
};

AlterFrames alter_text_frames(const SessionRuntime& runtime, bool quiet, std::string_view text,
                              bool utf8) {
  // The flag is inverted because the encoder takes whether to send the error, not whether to keep
  // quiet.
  return encode_error_frames(runtime.max_payload, protocol::encode_session_text(utf8, text), !quiet);
}

AlterFrames alter_refusal_frames(const SessionRuntime& runtime, bool quiet, bool utf8) {
  // Checked here because fixed_server_text_frames is given no quiet flag.
  if (quiet) {
    return {};
  }
  return fixed_server_text_frames(runtime, ProtocolTextKey::SHARE_INVALID_ARGUMENTS, utf8);
}

} // namespace

boost::asio::awaitable<AlterFrames> alter_user_password(const SessionRuntime& runtime,
                                                        UserCommandCall call) {
  const std::optional<CommandActor> acting = command_actor(call);
  if (!runtime.registry || !acting) {
    co_return AlterFrames{};
  }
  // Without a snapshot the requester counts as not quiet and gets its refusals.
  const bool quiet = call.snapshot && call.snapshot->identity.error_notice_off;
  const UserLevel actor_level = acting->level;
  if (!at_least(actor_level, UserLevel::Admin)) {
    co_return alter_text_frames(
        runtime, quiet, render_protocol_text(ProtocolTextKey::PERMISSION_DENIED_BODY, runtime.language, {}),
        call.utf8);
  }
  const protocol::DecodeOutcome<protocol::AlterPasswordRequest> decoded =
      protocol::decode_alter_password(call.request);
  const protocol::AlterPasswordRequest* request = decoded.parsed();
  // A linked operator's server already took the reason as optional.
  if (!request || (!call.linked_actor && !request->has_reason)) {
    co_return alter_refusal_frames(runtime, quiet, call.utf8);
  }
  const std::optional<std::string> target =
      protocol::decode_session_text(call.utf8, request->target);
  if (!target || target->empty()) {
    co_return alter_text_frames(
        runtime, quiet, render_protocol_text(ProtocolTextKey::UNDECODABLE_ARGUMENTS, runtime.language, {}),
        call.utf8);
  }
  if (!runtime.login_authority) {
    co_return AlterFrames{};
  }
  // A linked server's console attached here keeps the password its server gave it.
  std::shared_ptr<LinkCommandRelay> relay = link_command_relay(runtime);
  // Refused before any levels are compared, so outranking the console does not help.
  if (co_await find_attached_console(relay, *target)) {
    co_return alter_text_frames(
        runtime, quiet, render_protocol_text(ProtocolTextKey::PERMISSION_DENIED_BODY, runtime.language, {}),
        call.utf8);
  }
  const UserEgress egress = user_egress_of(runtime);
  // Found before the account lookup suspends, so it can be out of date when the password is
  // stored; a local session is checked again for that reason.
  const std::optional<OnlineUser> online = find_online_user(egress, *target);
  // Two layers: an empty outer value is a failed lookup, an empty inner one a name without an
  // account.
  const auto account = co_await runtime.login_authority->lookup_account(*target);
  if (!account) {
    DiagnosticLine("KESTRUM_ALTER_PASSWORD_DEGRADED account-lookup").emit();
    co_return AlterFrames{};
  }
  if (!*account && !online) {
    co_return offline_user_frames(offline_user_wrap(runtime.language), runtime.max_payload,
                                  protocol::encode_session_text(call.utf8, *target), call.utf8,
                                  quiet);
  }
  // The live level decides for a user who is online, the account's level for one who is not. The
  // offline reply above ensures that one of the two exists, so the dereference holds.
  const UserLevel target_level = online ? online->user.level : (*account)->level;
  if (!outranks(actor_level, target_level)) {
    const std::string access =
        render_protocol_text(ProtocolTextKey::PERMISSION_DENIED_BODY, runtime.language, {});
    co_return alter_text_frames(runtime, quiet,
                                render_protocol_text(ProtocolTextKey::ALTER_PASS_TARGET_DENIED,
                                                     runtime.language, {{"access", access}}),
                                call.utf8);
  }
  WipedPassword password;
  // An empty password is refused below, once decoded.
  if (password_bytes_storable(request->password)) {
    // The limits are checked on the bytes as sent, then the text is decoded. Failing either step
    // leaves password empty, so the one test below covers unstorable, undecodable and empty
    // passwords.
    if (std::optional<std::string> text =
            protocol::decode_session_text(call.utf8, request->password)) {
      password.bytes = std::move(*text);
      // Moving a short string can leave its characters behind in the source, so the source is
      // wiped as well.
      wipe_secret(*text);
    }
  }
  if (password.bytes.empty()) {
    co_return alter_refusal_frames(runtime, quiet, call.utf8);
  }
  if (!*account) {
    // Only a registered account has a password to set: a user online without one is
    // checked as any target, and then nothing is stored (nor is the user said to be
    // offline).
    co_return AlterFrames{};
  }
  // Refers into account, which the coroutine frame keeps until the command ends.
  const RegisteredUserRecord& record = **account;
  std::optional<SessionHandle> online_handle;
  if (online) {
    if (const auto* local = std::get_if<LocalUserLocation>(&online->user.location)) {
      online_handle = local->handle;
      // A local session must still have the name and level that were judged above. A user behind a
      // link has no session here, and online_handle stays empty for it.
      if (!session_is_current(*runtime.registry, CommandTargetSession{local->handle},
                              local->snapshot.identity.name, target_level)) {
        co_return AlterFrames{};
      }
    }
  }
  // The last check before the write, with no await in between.
  if (!confirm_actor(runtime, call)) {
    co_return AlterFrames{};
  }
  const auto stored =
      co_await runtime.login_authority->set_password(record.id, password.bytes, acting->name);
  if (!stored) {
    DiagnosticLine("KESTRUM_ALTER_PASSWORD_DEGRADED persistence").emit();
    co_return AlterFrames{};
  }
  post_text_message(runtime, record.username);
  if (online_handle) {
    // The terminals keep the password as their clients send it.
    WipedPassword sent;
    // Taken from the request and not from password.bytes, which holds the decoded text: an
    // accented letter can be one byte in a client's code page and two in UTF-8.
    sent.bytes = std::string(request->password);
    (void)runtime.registry->record_password_change(*online_handle, record.id, sent.bytes);
  }

  const std::string actor = acting->name;
  NoticeFields fields(notice_kind_id(NoticeKind::PasswordChange), 1, actor, *target);
  (void)operator_notice_privileged_target(
      runtime, protocol::kUserModeChange,
      render_password_changed_notice(runtime.language, actor, *target), std::move(fields));

  std::string relay_actor = actor;
  (void)co_await relay_user_command(relay, call, std::move(relay_actor),
                                    "KESTRUM_ALTER_PASSWORD_DEGRADED link-broadcast");
  co_return AlterFrames{};
}

} // namespace kestrum
