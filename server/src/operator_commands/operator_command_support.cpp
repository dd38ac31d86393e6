#include "operator_commands/operator_command_support.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "core/diagnostic_line.hpp"
#include "delivery/directory/user_directory.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_replies.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

boost::asio::awaitable<UserCommandOperations::Frames>
command_frames(boost::asio::awaitable<CommandResult> run) {
  CommandResult result = co_await std::move(run);
  co_return std::move(result.frames);
}

std::optional<std::string> command_target_word(const UserCommandCall& call) {
  const std::string_view payload = call.request.payload.view();
  const protocol::TokenList tokens = protocol::tokenize_payload(payload);
  if (tokens.empty()) {
    return std::nullopt;
  }
  std::optional<std::string> word = protocol::decode_session_text(call.utf8, tokens[0].in(payload));
  if (word && word->empty()) {
    return std::nullopt;
  }
  return word;
}

std::string command_reason(const UserCommandCall& call) {
  const std::string_view payload = call.request.payload.view();
  const std::optional<protocol::TokenRange> tail = protocol::payload_tail_after_tokens(payload, 1);
  if (!tail) {
    return {};
  }
  return protocol::decode_session_text_lossy(call.utf8, tail->in(payload));
}

std::optional<CommandActor> command_actor(const UserCommandCall& call) {
  if (call.linked_actor) {
    return CommandActor{call.linked_actor->nick, call.linked_actor->level};
  }
  if (call.snapshot) {
    return CommandActor{call.snapshot->identity.name, call.snapshot->identity.level};
  }
  return std::nullopt;
}

std::expected<ModeratorCommand, CommandResult>
start_moderator_command(const SessionRuntime& runtime, const UserCommandCall& call) {
  std::optional<CommandActor> acting = command_actor(call);
  if (!runtime.registry || !acting) {
    return std::unexpected(CommandResult{});
  }
  const auto refuse = [&](ProtocolTextKey key) {
    return std::unexpected(
        stopped_command(actor_reply(runtime, call, render_protocol_text(key, runtime.language, {}))));
  };
  if (!is_moderator_or_above(acting->level)) {
    return refuse(ProtocolTextKey::PERMISSION_DENIED_BODY);
  }
  std::optional<std::string> target = command_target_word(call);
  if (!target) {
    return refuse(ProtocolTextKey::USER_KILL_INVALID_ARGUMENTS);
  }
  return ModeratorCommand{std::move(*acting), std::move(*target)};
}

bool linked_actor_current(const SessionRuntime& runtime, const LinkedActor& actor) {
  if (!runtime.user_directory) {
    return false;
  }
  for (const NetworkUserView& entry : runtime.user_directory->remote_user_entries(actor.nick)) {
    if (entry.link_id == actor.link_id && entry.link_slot == actor.link_slot) {
      return entry.name == actor.nick && entry.level == actor.level;
    }
  }
  return false;
}

bool confirm_actor(const SessionRuntime& runtime, const UserCommandCall& call) {
  if (call.linked_actor) {
    return linked_actor_current(runtime, *call.linked_actor);
  }
  if (!runtime.registry || !call.snapshot) {
    return false;
  }
  const std::optional<SessionSnapshot> now = runtime.registry->snapshot_by_session(call.requester);
  return now && now->identity.level == call.snapshot->identity.level &&
         now->identity.name == call.snapshot->identity.name;
}

UserCommandOperations::Frames actor_reply(const SessionRuntime& runtime,
                                          const UserCommandCall& call, std::string_view text) {
  const bool quiet = call.snapshot && call.snapshot->identity.error_notice_off;
  return build_notice_frames(runtime.max_payload, quiet, call.route,
                             protocol::encode_session_text(call.utf8, text), call.utf8);
}

boost::asio::awaitable<std::optional<LinkedConsole>>
find_attached_console(std::shared_ptr<LinkCommandRelay> relay, std::string target) {
  if (!relay) {
    co_return std::nullopt;
  }
  const std::vector<LinkedConsole> consoles = co_await relay->attached_consoles();
  co_return attached_console_named(consoles, target);
}

std::optional<LinkedConsole> attached_console_named(const std::vector<LinkedConsole>& consoles,
                                                      std::string_view target) {
  const std::string key = nick_key(target);
  for (const LinkedConsole& console : consoles) {
    if (nick_key(console.user_name) == key) {
      return console;
    }
  }
  return std::nullopt;
}

std::string server_alias(const SessionRuntime& runtime) {
  std::string alias = announced_server_name(runtime);
  return alias.empty() ? runtime.server_name : alias;
}

bool located_user_unchanged(const SessionRuntime& runtime, const LocatedUser& target) {
  if (const auto* local = std::get_if<LocalUserLocation>(&target.location)) {
    const std::optional<SessionSnapshot> now = runtime.registry->snapshot_by_session(local->handle);
    return now && now->identity.level == target.level;
  }
  const auto& remote = std::get<RemoteUserLocation>(target.location);
  const std::optional<NetworkUserView> now =
      runtime.user_directory ? runtime.user_directory->lookup_network_user(remote.nick)
                             : std::nullopt;
  return now && now->link_id == remote.link_id && now->link_slot == remote.link_slot &&
         now->level == target.level;
}

void mark_remote_terminals_killed(const SessionRuntime& runtime, const UserCommandCall& call,
                                  std::string_view nick) {
  if (runtime.user_directory && !call.linked_actor) {
    (void)runtime.user_directory->mark_remote_user_killed(nick, std::chrono::steady_clock::now());
  }
}

UserCommandOperations::Frames attached_console_denied(const SessionRuntime& runtime,
                                                      const UserCommandCall& call, UserLevel level,
                                                      std::string_view target,
                                                      const LinkedConsole& console) {
  const std::string level_name = level_display_name(runtime, level);
  return actor_reply(runtime, call,
                     render_attached_console_denied(runtime.language, level_name, target,
                                                    console.host_name, console.console_name, true));
}

boost::asio::awaitable<bool> relay_user_command(std::shared_ptr<LinkCommandRelay> relay,
                                                const UserCommandCall& call, std::string actor,
                                                std::string_view degraded_line) {
  if (!relay) {
    co_return true;
  }
  std::string payload(call.request.payload.view());
  const bool relayed = co_await relay->relay_user_command(call.request.message_type,
                                                          std::move(actor), std::move(payload),
                                                          call.utf8,
                                                          call.linked_actor.has_value());
  if (!relayed) {
    DiagnosticLine(degraded_line).emit();
  }
  co_return relayed;
}

} // namespace kestrum
