#pragma once

// The channel list events: the channel list (ChannelListRequest, client message
// 617), the full channel list (FullChannelList, 827) and a channel's member list
// (ChannelNamesList, 830). Each answers on the event's reply of frame blocks and
// always completes (Completed); a requester whose session is gone gets the empty answer.
//
// Channel list (617): the channel list's registered definitions are installed into the
// registry first (its part job), then the channels visible to the requester's level
// (channel_visible_to) as 618 entries and a 617 end, in creation order. A failed job, a
// registry refusal or a name the session's encoding cannot hold: the empty answer (not
// even 617).
//
// Full channel list (827): a Leech or User gets the level-filtered listing (as 828
// entries and an 827 end), unless the stored switch "listallForUsers" is on; everyone
// else, and Leeches and Users while it is on, get every channel as 828 entries and an
// 827 end. A list that cannot be built is answered empty with the line
// "KESTRUM_FULL_CHANNEL_LIST_DEGRADED snapshot".
//
// Member list (830, channel = the payload's first field): without a field, "Invalid
// arguments"; then ChannelRegistry::names_view: no such channel (or a bad name), "no such
// channel"; refused, "permission denied" (these three 404s left out while the requester
// hides error messages); any other registry failure, the empty answer with
// "KESTRUM_CHANNEL_NAMES_LIST_DEGRADED snapshot". Otherwise 825 per member and an 830
// end; a name the session cannot read turns the whole answer into the empty answer with
// "KESTRUM_CHANNEL_NAMES_LIST_DEGRADED authoritative-snapshot". A local member's line
// shows the user's live shared-file count, read from the share catalogue on the
// blocking-work pool when the list is asked for (members who shared after they joined
// are counted); when that read gives no answer the counts taken at the joins stay.
//
// Through a service pseudo-user or a channel (the event's frame note, notice_route), the
// channel list and the full list answer in the notice form instead (one notice
// "[count] name" per channel, then "."; channel_list_frames.hpp): the 617 and a Leech's
// or User's filtered 827 list the channels visible to the level, any other 827 every
// channel. A list that cannot be read counts as no channels (the answer is then "."
// alone), and a line the session's encoding cannot hold is left out.
//
// The stored switch and the live file counts are read through ChannelListNeighbours, so
// tests can set them.

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "registry/session_handle.hpp"
#include "runtime/event_completion.hpp"
#include "runtime/session_event.hpp"
#include "runtime/session_event_handler.hpp"

namespace kestrum {

struct SessionRuntime;

class ChannelListNeighbours {
public:
  virtual ~ChannelListNeighbours() = default;
  // The stored "listallForUsers" switch, read on the blocking-work pool; false when the
  // settings cannot be read.
  [[nodiscard]] virtual boost::asio::awaitable<bool>
  list_all_for_users(const SessionRuntime& runtime) const;
  // The live shared-file count of each of `sessions`' users, in order, read on the login
  // authority's blocking-work pool (SessionRegistry::share_figures_for); none without a
  // pool or a share catalogue, or when the catalogue gives no answer.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::vector<std::uint64_t>>>
  member_file_counts(const SessionRuntime& runtime, std::vector<SessionHandle> sessions) const;
};

[[nodiscard]] SessionEventHandler run_channel_list_event;
[[nodiscard]] SessionEventHandler run_full_channel_list_event;
[[nodiscard]] SessionEventHandler run_channel_names_event;

// The member list with the given neighbours (which must outlive the execution).
[[nodiscard]] boost::asio::awaitable<EventCompletion>
execute_channel_names_event(const SessionRuntime& runtime, SessionEvent event,
                            const ChannelListNeighbours& neighbours);

// The full channel list with the given neighbours (which must outlive the execution).
[[nodiscard]] boost::asio::awaitable<EventCompletion>
execute_full_channel_list_event(const SessionRuntime& runtime, SessionEvent event,
                                const ChannelListNeighbours& neighbours);

} // namespace kestrum
