#pragma once

// The building blocks the link event sinks use to apply what linked servers report to
// local state: whether a nick has a local session or is known anywhere, where a nick is
// seen through one link, online-rate events for lists of users, the arrival and
// departure announcements of remote users, and the local copy of a linked user record.
//
// Each is a plain synchronous call that spawns nothing and holds no lock across another
// call; the registry and the user directory take their own short locks inside. Nothing
// here writes a line itself except what the called services write. Thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "guild_service.hpp"
#include "hotlist_watchers.hpp"
#include "linked_user_record.hpp"
#include "online_rate_recorder.hpp"
#include "user_directory.hpp"

namespace kestrum {

class SessionRegistry;

// Whether the nick key has a local entry (a reservation or a committed terminal).
[[nodiscard]] bool request_local_session_lookup(const SessionRegistry& sessions,
                                                std::string_view key);

// Whether the nick (any letter case) has a committed local terminal or is known to the
// user directory.
[[nodiscard]] bool is_nick_known(const SessionRegistry& sessions, const UserDirectory& directory,
                                 std::string_view nick);

// The first location of the nick, in the directory's order, seen through `link_id`.
[[nodiscard]] std::optional<RemoteLocation>
find_remote_location_on_link(const UserDirectory& directory, std::string_view nick,
                             std::uint32_t link_id);

// One online-rate event with the users' names, stamped with the current Unix seconds;
// nothing without a recorder or for an empty list.
void record_online_rate_names(OnlineRateRecorder* recorder, std::span<const LinkedUserRecord> users,
                              bool online);

// In this order: the online-rate events (departed users going offline, then arrived
// users coming online; an empty list gives no event); for each departed user a hotlist
// sign-off and the guild departure; for each arrived user a hotlist sign-on with its
// speed and the guild user update. The recorder and the guild are optional.
void announce_remote_user_changes(HotlistContext& hotlist,
                                  std::span<const LinkedUserRecord> departed,
                                  std::span<const LinkedUserRecord> arrived,
                                  OnlineRateRecorder* recorder, GuildService* guild);

// A copy of the record for local use: the shared name in a handle of its own, no bound
// session and the remote-origin flag cleared.
[[nodiscard]] LinkedUserRecord local_user_projection(const LinkedUserRecord& user);

} // namespace kestrum
