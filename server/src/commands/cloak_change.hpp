#pragma once

// What follows a cloak change once the session registry has made it: the operators who
// take CLOAK notices are told (CLOAKED or UNCLOAKED, user-mode bit 0x8000), the guild
// peers are shown the user's presence again when the guild runtime is present, and the
// user's own notice (CLOAK_SELF or UNCLOAK_SELF) goes to the requesting terminal as the
// reply and to the user's other terminals within their outgoing byte budgets.
//
// Failures never reach the user; each is one diagnostic line:
//   KESTRUM_CLOAK_DEGRADED sibling-notice     the notice could not be framed for a terminal
//   KESTRUM_CLOAK_DEGRADED other-terminals    an other terminal's outbox refused it
// Then the channels: the member entries of the user follow the new state, in the
// channels of the requesting terminal, or of the first other terminal that is in a
// channel when it is in none; members below Moderator see the user leave (407) or come
// back (406). Then the hotlist watchers see the user sign off (cloaked) or on.
//   KESTRUM_CLOAK_DEGRADED channel-visibility  the channels could not be re-projected
//
// Thread-safe; never waits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "registry/session_changes.hpp"
#include "registry/session_handle.hpp"
#include "runtime/session_event.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

struct SessionRuntime;

// The reply frames of the requesting terminal `requester` (its notice through `route`
// when one is given, else a 404).
[[nodiscard]] SessionReplyBlocks finish_cloak_change(const SessionRuntime& runtime,
                                                     const CloakChange& change,
                                                     const SessionHandle& requester,
                                                     const std::optional<NoticeTarget>& route,
                                                     bool utf8);

// A cloaked user whose level was set below Moderator, and whom the session registry (a
// `local` user) or the user directory has uncloaked for it: his own terminals are told
// (UNCLOAK_SELF), the guild peers see him again, and the hotlist watchers below
// Moderator see him sign on. His channels are shown him by the level change itself.
void finish_level_uncloak(const SessionRuntime& runtime, std::string_view name,
                          std::uint8_t link_speed, bool local);

// Toggles the cloak of the local user `name` for the administration: 0 now visible, 1
// now cloaked, 2 not online here, 3 not changed (a user of a linked server, or below
// Moderator). Every terminal of the user gets its own notice (within its outgoing
// budget), the operators get the CLOAK notice with the console user as the actor, and
// the guild, the channels and the hotlists follow as for the user's own command, and the
// linked servers are told (652, as the user's own command tells them). The caller
// stores the new state for registered users.
[[nodiscard]] std::uint8_t apply_cloak_change(const SessionRuntime& runtime, std::string_view name);

// The cloak change of the local user `name` to the linked servers (652 "<name> 1" when now
// cloaked, "<name> 0" when not), awaited; nothing without server links (the relay writes
// its own failure).
[[nodiscard]] boost::asio::awaitable<void> broadcast_cloak_to_links(const SessionRuntime& runtime,
                                                                    std::string name, bool cloaked);

// The cloak change of a user behind a link that its server relayed: `text` is the
// decoded "name state", cut at its last space; a state of exactly "1" cloaks, "0"
// uncloaks, anything else flips. The user's entry must be the directory's on the link
// `link_id` at `link_slot`. When the state changes, the operators get the CLOAK notice
// (the user as its own actor), the members below Moderator of the user's channels see
// it leave or come back, and the hotlist watchers see it sign off or on. Nothing goes to
// the user (its terminals are on its server) and nothing is relayed further, so the
// change never travels back. True when handled (also when already in that state); false
// for a text without a space or an entry not on that link.
[[nodiscard]] bool apply_linked_cloak_change(const SessionRuntime& runtime, std::string_view text,
                                             std::int64_t link_id, std::int32_t link_slot);

} // namespace kestrum
