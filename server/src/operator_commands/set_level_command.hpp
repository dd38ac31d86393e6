#pragma once

// Set user level (606 "<target> <level>", '>admin level'): an operator changes a user's
// level: its registered account, every online terminal and its channel memberships.
//
// The actor must be a Moderator or above; the new level and the target's level (online,
// else the account's) must both be strictly below the actor's, so an Admin can make
// Moderators and only the Console Elites. Level words are digits 0 to 5 or the level
// names. An attached console of a linked server keeps its level, except that it may be
// made Elite. Refusals (on the route, or 404s unless the actor's ERROR notices are off):
// "permission denied", "wrong number of arguments", "Invalid user level: <word>", "No such
// user" (offline and unregistered), the attached-console text. On success the account is
// stored first, then the online terminals and memberships follow (with the channel
// visibility notices of a cloaked user), the runtime's text channel is given the name,
// the command is relayed to the linked servers and the operators subscribed to level
// notices are told; the actor gets nothing.
//
// A user behind a link: its directory entry takes the new level when it still has the
// level it was found at (else the command ends silently), its account (when it has one)
// is stored, and the linked servers get the relay.
//
// A level set by a linked server's console user is that server's (server_acts.hpp): the
// user's terminals here read "Server <its name> set your user level to ..." and the
// other operators the notice naming that server, not its console.
//
// Thread-safe; the runtime must outlive the awaited step.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channels/registry/channel_notification_delivery.hpp"
#include "commands/command_status.hpp"
#include "commands/user_command_operations.hpp"
#include "core/user_level.hpp"
#include "delivery/directory/user_directory.hpp"
#include "registry/session_changes.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<UserCommandOperations::Frames>
set_user_level_command(const SessionRuntime& runtime, UserCommandCall call);

// A user behind a link whose level moves from `old_level` to `new_level`, read before the
// directory takes the new level: the notices of the members here who see him come or go,
// and whether the change uncloaks him (a cloaked user set below Moderator).
struct RemoteLevelView {
  std::vector<ChannelNotification> notices;
  bool uncloaks = false;
  std::uint8_t link_speed = 0;
};
[[nodiscard]] RemoteLevelView remote_level_visibility(const SessionRuntime& runtime,
                                                      const RemoteUserLocation& remote,
                                                      UserLevel old_level, UserLevel new_level);
// Once the directory holds the new level: the notices delivered, and an uncloaked user's
// hotlist watchers here told (finish_level_uncloak).
void show_remote_level_change(const SessionRuntime& runtime, std::string_view name,
                              RemoteLevelView view);

// What follows a local user's level `change` once the session registry has made it (a
// cloaked user set below Moderator uncloaked by it): his channels' member entries take
// the new level, the members who see him differently are told (406 or 407), and an
// uncloaked user's terminals, guild peers and hotlist watchers are told
// (finish_level_uncloak). `user` is his snapshot from before the change.
void show_local_level_change(const SessionRuntime& runtime, const SessionSnapshot& user,
                             const LevelChange& change);

// The command for the administration, run as the console user (`call` names the
// console's session and snapshot): the operators' notice names the server (text 94)
// rather than the console, and the result says whether the level changed.
[[nodiscard]] boost::asio::awaitable<CommandResult>
set_user_level_as_server(const SessionRuntime& runtime, UserCommandCall call);

// The same change made by the server itself as `actor_name` at `actor_level` (the
// console user, for the flood limit's demotion): `payload` is "<target> <level>" in the
// encoding `utf8` names. There is no session to re-check or to answer, so the refusals
// are dropped; true when the level was changed.
[[nodiscard]] boost::asio::awaitable<bool>
set_user_level_as_console(const SessionRuntime& runtime, std::string actor_name,
                          UserLevel actor_level, std::string payload, bool utf8);

} // namespace kestrum
