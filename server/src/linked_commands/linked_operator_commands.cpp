#include "linked_commands/linked_operator_commands.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/login_auth.hpp"
#include "commands/command_status.hpp"
#include "commands/privileged_target_mutation.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/user_directory.hpp"
#include "encoding/space_words.hpp"
#include "linked_commands/linked_command_readers.hpp"
#include "linked_commands/linked_command_sender.hpp"
#include "login/account_commands/account_registration_command.hpp"
#include "operator_commands/account_removal_commands.hpp"
#include "operator_commands/alter_password_command.hpp"
#include "operator_commands/kill_command.hpp"
#include "operator_commands/muzzle_command.hpp"
#include "operator_commands/set_level_command.hpp"
#include "persistence/accounts/password_change.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/passwords/secret_bytes.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/session/data_port.hpp"
#include "protocol/session/login.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {
namespace {

using OperatorOutcome = LinkCommandOutcome;
using protocol::MessageType;

LinkedActor linked_actor_of(const PrivilegedSender& sender) {
  return LinkedActor{sender.name, sender.level, sender.view.link_id, sender.view.link_slot};
}

// The command as the local body reads it: the payload after the actor's nick (the sender
// check found the nick before a space).
UserCommandCall linked_call(const SessionRuntime& runtime, const LinkCommandOrigin& origin,
                            const LinkFrame& frame, const PrivilegedSender& sender) {
  const std::string_view rest = encoding::after_first_word(frame.payload.view());
  UserCommandCall call;
  call.runtime = &runtime;
  call.request = protocol::Frame{frame.message_type, protocol::SharedBytes::copy_of(rest)};
  call.utf8 = origin.utf8();
  call.linked_actor = linked_actor_of(sender);
  return call;
}

boost::asio::awaitable<void> store_own_password(const SessionRuntime& runtime,
                                                const PrivilegedSender& sender,
                                                std::string_view password) {
  if (!runtime.login_authority) {
    co_return;
  }
  const auto account = co_await runtime.login_authority->lookup_account(sender.name);
  if (!account) {
    DiagnosticLine("KESTRUM_PASSWORD_CHANGE_DEGRADED account-state").emit();
    co_return;
  }
  if (!*account) {
    co_return;
  }
  const auto stored = co_await runtime.login_authority->set_password(
      (*account)->id, std::string(password), sender.name);
  if (!stored) {
    DiagnosticLine("KESTRUM_PASSWORD_CHANGE_DEGRADED account-state").emit();
    co_return;
  }
  publish_relayed_account_change(runtime, (*account)->username);
}

boost::asio::awaitable<OperatorOutcome> run_register(const SessionRuntime& runtime,
                                             const LinkCommandOrigin& origin,
                                             const LinkFrame& frame, const PrivilegedSender& sender) {
  const UserCommandCall call = linked_call(runtime, origin, frame, sender);
  RegisterRequest request;
  request.remote_requester = RemoteRequester{sender.view.link_id, sender.view.link_slot};
  request.requester_level = sender.level;
  request.actor = sender.name;
  request.utf8 = origin.utf8();
  request.arguments = register_arguments_of(call.request);
  const RegisterResult result = co_await register_user_account(runtime, nullptr, std::move(request));
  co_return result.status == kRegisterDone ? OperatorOutcome::Executed : OperatorOutcome::Answered;
}

// A local command run for the remote actor: its replies have nowhere to go (the actor is
// not on this server), so the command counts as run whatever it answered.
template <auto body>
boost::asio::awaitable<void> run_replies_dropped(const SessionRuntime& runtime,
                                                 UserCommandCall call) {
  (void)co_await body(runtime, std::move(call));
}

struct RepliesDroppedCommand {
  std::uint16_t type = 0;
  boost::asio::awaitable<void> (*run)(const SessionRuntime&, UserCommandCall) = nullptr;
};

constexpr std::array kRepliesDroppedCommands{
    RepliesDroppedCommand{protocol::wire(MessageType::KillUser),
                          &run_replies_dropped<kill_user_with_status>},
    RepliesDroppedCommand{protocol::wire(MessageType::Muzzle),
                          &run_replies_dropped<muzzle_user_with_status>},
    RepliesDroppedCommand{protocol::wire(MessageType::Unmuzzle),
                          &run_replies_dropped<muzzle_user_with_status>},
    RepliesDroppedCommand{protocol::wire(MessageType::SetUserLevel),
                          &run_replies_dropped<set_user_level_command>},
    RepliesDroppedCommand{protocol::wire(MessageType::Unregister),
                          &run_replies_dropped<unregister_user_with_status>},
    RepliesDroppedCommand{protocol::wire(MessageType::AlterPassword),
                          &run_replies_dropped<alter_user_password>},
};

} // namespace

boost::asio::awaitable<LinkCommandOutcome>
run_linked_operator_command(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                            const LinkFrame& frame, const PrivilegedSender& sender) {
  const SessionRuntime& runtime = *context.runtime;
  for (const RepliesDroppedCommand& command : kRepliesDroppedCommands) {
    if (command.type == frame.message_type) {
      co_await command.run(runtime, linked_call(runtime, origin, frame, sender));
      co_return OperatorOutcome::Executed;
    }
  }
  if (frame.message_type == protocol::wire(MessageType::RegisterUser)) {
    co_return co_await run_register(runtime, origin, frame, sender);
  }
  if (frame.message_type != protocol::wire(MessageType::NukeUser)) {
    co_return OperatorOutcome::NotExecuted;
  }
  const CommandResult result =
      co_await nuke_user_with_status(runtime, linked_call(runtime, origin, frame, sender));
  if (result.status == CommandStatus::Failed) {
    DiagnosticLine("KESTRUM_SERVER_LINK_COMMAND_DEGRADED").field("error_id", "linked-user-nuke").emit();
    co_return OperatorOutcome::Dropped;
  }
  co_return OperatorOutcome::Executed;
}

boost::asio::awaitable<LinkCommandOutcome>
run_linked_target_request(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                          const LinkFrame& frame, const PrivilegedSender& sender) {
  // The gate has read the target and its value.
  const std::optional<protocol::LinkedDataPortRequest> decoded =
      protocol::decode_linked_data_port_request(frame);
  if (!decoded) {
    co_return OperatorOutcome::NotExecuted;
  }
  PrivilegedTargetMutationRequest request{
      PrivilegedTargetRequester{std::nullopt, sender.name, sender.level}, decoded->request,
      origin.utf8()};
  (void)co_await run_privileged_target_mutation(*context.runtime, std::move(request));
  co_return OperatorOutcome::Executed;
}

boost::asio::awaitable<LinkCommandOutcome>
run_linked_own_password(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                        const LinkFrame& frame, const PrivilegedSender& sender) {
  const SessionRuntime& runtime = *context.runtime;
  // The whole rest after the sender's name is the new password, spaces and quotes
  // included; one with a byte a password may not hold (a tab) is refused below. The
  // gate has read it.
  const std::optional<protocol::LinkedChangePassword> request =
      protocol::decode_linked_change_password(frame);
  if (!request) {
    co_return OperatorOutcome::Executed;
  }
  // The sender check read the rest in the link's encoding, so it decodes. Wiped when the
  // command ends.
  const SecretBytes password =
      SecretBytes::copy_of(protocol::decode_session_text_lossy(origin.utf8(), request->password));
  if (!password_bytes_storable(password.view()) || !runtime.user_directory) {
    co_return OperatorOutcome::Executed;
  }
  std::string legacy = encode_legacy_password(password.view());
  const std::uint8_t kept = runtime.user_directory->set_remote_password(
      sender.name, sender.view.link_id, sender.view.link_slot, std::move(legacy));
  if (kept != 1) {
    co_return OperatorOutcome::Executed;
  }
  co_await store_own_password(runtime, sender, password.view());
  co_return OperatorOutcome::Executed;
}

} // namespace kestrum
