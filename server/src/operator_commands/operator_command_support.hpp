#pragma once

// What the operator commands share: the target word of a request, the actor's re-check
// after an await, the relay to the linked servers and the attached-console lookup.
//
// Thread-safe; each function takes the registry's lock once for a copy.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/command_status.hpp"
#include "commands/user_command_operations.hpp"
#include "core/user_level.hpp"
#include "delivery/egress/user_egress.hpp"
#include "runtime/link_command_relay.hpp"

namespace kestrum {

// The reply frames of `run`, for a caller that does not ask how the command ended.
[[nodiscard]] boost::asio::awaitable<UserCommandOperations::Frames>
command_frames(boost::asio::awaitable<CommandResult> run);

// Token 0 of the request's payload decoded strictly in the requester's encoding; none
// when the payload is empty or the word does not decode.
[[nodiscard]] std::optional<std::string> command_target_word(const UserCommandCall& call);

// The reason of a moderation command: the payload from token 1 on, decoded lossily in the
// requester's encoding; empty when there is none.
[[nodiscard]] std::string command_reason(const UserCommandCall& call);

// Who acts: the requester's snapshot, or the call's linked actor. None for a call with
// neither (nothing to act for).
struct CommandActor {
  std::string name;
  UserLevel level = UserLevel::User;
};
[[nodiscard]] std::optional<CommandActor> command_actor(const UserCommandCall& call);

// Who acts and the target word of a moderator's command on one user (kill, muzzle), or
// how the command ends: nothing without a registry or an actor, "permission denied"
// below Moderator, the kill command's wrong-arguments text without a target word.
struct ModeratorCommand {
  CommandActor actor;
  std::string target;
};
[[nodiscard]] std::expected<ModeratorCommand, CommandResult>
start_moderator_command(const SessionRuntime& runtime, const UserCommandCall& call);

// Whether the actor is still there with the name and level it acted with: the
// requester's session, or for a linked actor the directory entry of that nick under the
// same link id and slot, spelt the same, at the same level.
[[nodiscard]] bool confirm_actor(const SessionRuntime& runtime, const UserCommandCall& call);
[[nodiscard]] bool linked_actor_current(const SessionRuntime& runtime, const LinkedActor& actor);

// A reply to the actor: on the route as a notice, else a 404 unless the actor's ERROR
// notices are off. `text` is UTF-8, written lossily in the actor's code page.
[[nodiscard]] UserCommandOperations::Frames actor_reply(const SessionRuntime& runtime,
                                                        const UserCommandCall& call,
                                                        std::string_view text);

// The entry of `consoles` whose user name is `target` (Unicode lower case compared).
[[nodiscard]] std::optional<LinkedConsole>
attached_console_named(const std::vector<LinkedConsole>& consoles, std::string_view target);

// The server's alias: its display name, or its name when it has none.
[[nodiscard]] std::string server_alias(const SessionRuntime& runtime);

// Whether a located user is still where and what it was when it was found: a local
// terminal with the same session and level, or the directory entry of the same link
// and slot with the same level.
[[nodiscard]] bool located_user_unchanged(const SessionRuntime& runtime, const LocatedUser& target);

// Marks the nick's entries behind links as killed now (UserDirectory::
// mark_remote_user_killed) before a kill or nuke of this server's goes out to their
// servers: each ends its terminals of the user and reports a departure like any other,
// which is then recorded as the operator's kill when it comes within kKillDepartureWindow.
// A server that refuses the kill says nothing; the mark lapses and the user's later logout
// is a plain one. Nothing without a directory, and nothing for a kill or nuke that came
// over a link (`call.linked_actor`): another server sent it, and records it as its own;
// here the departure the user's server reports is recorded as that server's, with no
// reason, since the departure does not say who ended the user.
void mark_remote_terminals_killed(const SessionRuntime& runtime, const UserCommandCall& call,
                                  std::string_view nick);

// The refusal of a command on `target`, a console attached through `console`, whose
// level is shown as `level`.
[[nodiscard]] UserCommandOperations::Frames
attached_console_denied(const SessionRuntime& runtime, const UserCommandCall& call, UserLevel level,
                        std::string_view target, const LinkedConsole& console);

// The attached console whose user name is `target`, among the relay's list; none without
// a relay.
[[nodiscard]] boost::asio::awaitable<std::optional<LinkedConsole>>
find_attached_console(std::shared_ptr<LinkCommandRelay> relay, std::string target);

// Relays the command to the linked servers when a relay is installed; false (after
// writing `degraded_line`) when the relay failed. A linked actor's command goes with the
// from-link flag: its own server floods it, so nothing is sent again from here.
[[nodiscard]] boost::asio::awaitable<bool>
relay_user_command(std::shared_ptr<LinkCommandRelay> relay, const UserCommandCall& call,
                   std::string actor, std::string_view degraded_line);

} // namespace kestrum
