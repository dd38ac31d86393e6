#pragma once

// The server-wide ban commands of operators: 612 ban, 8116 ban with a timeout, 614 unban,
// 8117 change a ban, and 615 list the bans (with an argument it bans first, as 612).
//
// handle_ban_request takes the requester's frame as the session runtime forwards it:
// it answers the requester's level and argument errors (nothing to a session whose ERROR
// notices are off), lists the bans itself and hands the changes to execute_ban_command,
// which the administration's ban actions call directly as well.
//
// A change writes the main database on the login authority's blocking pool (expired bans
// are swept first, with their notices), tells the operators subscribed to ban notices
// (user-mode bit 0x10 clear) and relays the change to the linked servers through the
// link hook; the requester gets only error texts and the list, each error text as a
// notice on the request's route when it came by one (a channel, a service), else as a
// 404. Storage failures write
// one fixed line ("OPENNAP_BAN_COMMAND_DEGRADED persistence", "OPENNAP_UNBAN_DEGRADED
// persistence", "OPENNAP_CHANGEBAN_DEGRADED persistence", "OPENNAP_BAN_LIST_DEGRADED
// persistence") and answer nothing; a failed list still ends (615, or the total 0).
// Without a login authority there is no store: every change fails that way.
// A ban whose target no user name or address can match (a side over 50 bytes, or one
// holding a control byte or a space: ban_masks_can_match) is refused as an IPv6
// wildcard is, "Invalid command [<target>]" with the target cut to 64 characters; nothing
// is stored, told or relayed.
//
// Thread-safe; the runtime must outlive the awaited step.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/command_status.hpp"
#include "commands/user_command_operations.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

// One ban, unban or change. `payload` is as received; `utf8` the actor's encoding.
struct BanCommand {
  std::string actor;
  std::string payload;
  std::int64_t default_timeout = 0; // seconds; negative values count as the largest
  std::uint16_t message_type = 0;   // 612, 614, 8116 or 8117
  bool utf8 = false;
  // Relayed by a linked server for its operator: nothing is relayed on (the linked
  // servers flood the command themselves), an IPv6 address mask is taken as any other,
  // and a change of exactly two words does nothing.
  bool linked = false;
  // Where the actor's error texts go: a notice on the route the request came by (a
  // channel, a service), else a 404.
  std::optional<NoticeTarget> route{};
};

// The frames for the actor, in order (often none).
[[nodiscard]] boost::asio::awaitable<UserCommandOperations::Frames>
execute_ban_command(const SessionRuntime& runtime, BanCommand command);

// The same with its status (commands/command_status.hpp) for a ban (612, 8116) or an
// unban (614): Done when the ban was stored or removed; Refused with the refusal's
// frames (the mask is banned already, an unusable IPv6 pattern); Failed otherwise
// (storage, a duration out of range, no ban of the mask to remove). A change (8117)
// tells no status.
[[nodiscard]] boost::asio::awaitable<CommandResult>
execute_ban_command_with_status(const SessionRuntime& runtime, BanCommand command);

// The forwarded 612, 614, 615, 8116 or 8117 of a session; nothing for a requester that
// is gone.
[[nodiscard]] boost::asio::awaitable<UserCommandOperations::Frames>
handle_ban_request(const SessionRuntime& runtime, UserCommandCall call);

} // namespace kestrum
