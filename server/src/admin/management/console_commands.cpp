/*
 * Lets management actions act as the server's console user. A context pairs the shared runtime
 * with a snapshot of the console session; commands are built from it, run, and their reply frames
 * are put in the console's outbox. Acquiring the context is the step that can find the console
 * unavailable, so it comes before any command. Looking up an online target is separate and needs
 * the runtime but no console session.
 */
#include "admin/management/console_commands.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "delivery/directory/user_directory.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "service/console_session.hpp"
#include "service/open_nap_service.hpp"

namespace kestrum {

// The call holds a raw runtime pointer, so the context it was made from must stay alive until the
// command has finished.
UserCommandCall ConsoleCommandContext::call(protocol::MessageType type,
                                            std::string_view payload) const {
  const bool utf8 = console.identity.text_encoding == 1;
  UserCommandCall call;
  call.runtime = runtime.get();
  call.request =
      protocol::Frame{protocol::wire(type),
                      protocol::SharedBytes::freeze(protocol::encode_session_text(utf8, payload))};
  call.requester = console.handle;
  call.snapshot = console;
  call.utf8 = utf8;
  return call;
}

std::expected<ConsoleCommandContext, ManagementOutcome>
acquire_console_command_context(const OpenNapService& service) {
  const std::shared_ptr<const SessionRuntime>& runtime = service.session_runtime();
  const std::shared_ptr<ConsoleSession>& session = service.console_session();
  if (!runtime || !runtime->registry || !session) {
    return std::unexpected(ManagementOutcome::Unavailable);
  }
  // The session object alone is not enough: its handle must still be found in the registry. The
  // snapshot is taken once, so later changes to the session do not show in this context.
  std::optional<SessionSnapshot> snapshot =
      runtime->registry->snapshot_by_session(session->handle());
  if (!snapshot) {
    return std::unexpected(ManagementOutcome::Unavailable);
  }
  return ConsoleCommandContext{runtime, std::move(*snapshot)};
}

void deliver_console_replies(const ConsoleCommandContext& context,
                             std::vector<protocol::SharedBytes> frames, std::string_view route) {
  if (frames.empty()) {
    return;
  }
  // The count is read before the frames are moved into the message, because the diagnostic below
  // still needs it.
  const std::size_t count = frames.size();
  OutboxMessage message;
  message.kind = OutboxMessage::Kind::Frames;
  message.frames = std::move(frames);
  // Sending is a try and does not wait. When the outbox is full or closed the frames are dropped
  // with a diagnostic line, and the caller is not told, so a command's outcome does not depend on
  // its replies being shown.
  const OutboxSendResult sent =
      try_send_within_byte_budget(context.console.outbox, std::move(message));
  if (sent.status == OutboxSendStatus::Sent) {
    return;
  }
  DiagnosticLine("KESTRUM_CONSOLE_REPLY_DEGRADED")
      .field("route", route)
      .field("reason", sent.status == OutboxSendStatus::Full ? "full" : "closed")
      .field("frames", std::to_string(count))
      .emit();
}

boost::asio::awaitable<ManagementOutcome> run_user_command_as_console(const OpenNapService& service,
                                                                      StatusCommand command,
                                                                      protocol::MessageType type,
                                                                      std::string payload) {
  auto context = acquire_console_command_context(service);
  if (!context) {
    co_return context.error();
  }
  // The context is a local of this coroutine, so it keeps the runtime alive across the await
  // below.
  UserCommandCall call = context->call(type, payload);
  CommandResult result = co_await command(*context->runtime, std::move(call));
  // The frames are moved out while the status is left in place, so the outcome can still be read
  // on the next line.
  deliver_console_replies(*context, std::move(result.frames), "user");
  co_return outcome_of_command(result.status);
}

// Returns the registered spelling of the name, not the one asked for. Server aliases are tried
// before the user directory, so an alias wins when both know the name.
std::expected<std::string, ManagementOutcome> resolve_online_target(const OpenNapService& service,
                                                                    std::string_view name) {
  const std::shared_ptr<const SessionRuntime>& runtime = service.session_runtime();
  if (!runtime || !runtime->registry) {
    return std::unexpected(ManagementOutcome::Unavailable);
  }
  // Both sides go through the same key function, so names are compared by key and not by their
  // exact text.
  const std::string key = nick_key(name);
  for (const UserAliasRecord& alias : runtime->registry->server_aliases()) {
    if (nick_key(alias.nick) == key) {
      return alias.nick;
    }
  }
  // Without a directory the aliases were the whole search, so the answer is NotFound, while a
  // missing registry above gives Unavailable.
  if (!runtime->user_directory) {
    return std::unexpected(ManagementOutcome::NotFound);
  }
  const std::optional<NetworkUserView> found = runtime->user_directory->lookup_network_user(name);
  // A suppressed user gets the same answer as an unknown one, so the result does not reveal the
  // difference.
  if (!found || found->suppressed) {
    return std::unexpected(ManagementOutcome::NotFound);
  }
  return found->name;
}

} // namespace kestrum
