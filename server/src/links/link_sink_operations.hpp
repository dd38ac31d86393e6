#pragma once

// The building blocks the link event sinks use to apply what linked servers report to
// local state: whether a nick has a local session or is known anywhere, online-rate
// events for lists of users, the arrival and departure announcements of remote users,
// how the operation log names them, and the name a session goes by.
//
// Each is a plain synchronous call that spawns nothing and holds no lock across another
// call; the registry and the user directory take their own short locks inside. Nothing
// here writes a line itself except what the called services write. Thread-safe.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/messages/hotlist_watchers.hpp"
#include "delivery/directory/user_directory.hpp"
#include "guild/guild_service.hpp"
#include "links/linked_user_record.hpp"
#include "observability/operation_observers.hpp"
#include "points/online_rate_recorder.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// Whether the nick key has a local entry (a reservation or a committed terminal).
[[nodiscard]] bool request_local_session_lookup(const SessionRegistry& sessions,
                                                std::string_view key);

// Why the local sessions of a nick could not all be removed: the registry refused the
// removal of one of them (another removal of it has begun, or there was no lifecycle
// capacity for its ended event). The registry's locks cannot be left broken, so the
// failure of the recovery step that the design also names cannot happen here.
enum class LocalSessionCleanupError : std::uint8_t {
  CleanupFailed, // "local-session-cleanup"
};

// The label the calling sink puts in its own line.
[[nodiscard]] std::string_view error_text(LocalSessionCleanupError error) noexcept;
// "CleanupFailed".
[[nodiscard]] std::string_view error_debug(LocalSessionCleanupError error) noexcept;

// With the registry's lifecycle lock held (the link sink's ownership lock): removes every
// local entry (committed terminals and reservations, in the user's terminal order) of
// the nick, any letter case. For each committed one that is removed, its close signal is
// raised while the session still observes it. True when anything was removed; false,
// signalling nothing, when the nick has no local entry or all were already gone.
//
// On a refusal the walk stops at that entry (later entries are left as they are) and
// CleanupFailed is returned; entries removed before it stay removed. When the refusal
// was for lack of lifecycle capacity the entry's removal marks are cleared again, so a
// later removal can run; when another removal of the entry has begun its marks are left
// to that removal.
//
// Blocks: each removal settles the user's transfer totals in the main database, so
// asynchronous callers run this on the blocking-work pool.
[[nodiscard]] std::expected<bool, LocalSessionCleanupError>
cleanup_local_sessions_held(SessionRegistry& sessions, std::string_view nick);

// The farewell of the local terminals of `username_keys`, whose names go to a login of
// the same user on a linked server: "Another user with this name is online" in
// `language`, as an error message (404) within `payload_limit`.
[[nodiscard]] CollisionFarewell name_taken_farewell(std::vector<std::string> username_keys,
                                                    ProtocolLanguage language,
                                                    std::uint64_t payload_limit);

// Whether the nick (any letter case) has a committed local terminal or is known to the
// user directory.
[[nodiscard]] bool is_nick_known(const SessionRegistry& sessions, const UserDirectory& directory,
                                 std::string_view nick);

// One online-rate event with the users' names, stamped with the current Unix seconds;
// nothing without a recorder or for an empty list.
void record_online_rate_names(OnlineRateRecorder* recorder, std::span<const LinkedUserRecord> users,
                              bool online);

// The IPv4 address a linked server published for its user, as the operation log records
// it.
[[nodiscard]] IpAddress published_address(const NetworkUserView& user);

// A remote user as the operation log records its arrival or departure at `now`: named by
// the server `route` leads to (no server without one), and killed when an operator's kill
// of it was seen here just before (departs_by_kill).
[[nodiscard]] LinkedSessionUser linked_session_user(const NetworkUserView& user,
                                                    const std::optional<LinkRoute>& route,
                                                    std::chrono::steady_clock::time_point now);
// The same now, with the route of the user's link slot in `directory`, or among `routes`
// (the routes as they were before a step that drops them with the user).
[[nodiscard]] LinkedSessionUser linked_session_user(const UserDirectory& directory,
                                                    const NetworkUserView& user);
[[nodiscard]] LinkedSessionUser linked_session_user(std::span<const LinkRoute> routes,
                                                    const NetworkUserView& user);

// A linked server's user as its arrival is announced: its name, speed and shared files,
// marked as coming from a linked server.
[[nodiscard]] LinkedUserRecord arrived_linked_record(const NetworkUserView& user);

// In this order: the online-rate events (departed users going offline, then arrived
// users coming online; an empty list gives no event); for each departed user a hotlist
// sign-off and the guild departure; for each arrived user a hotlist sign-on with its
// speed and the guild user update. The recorder and the guild are optional.
void announce_remote_user_changes(HotlistContext& hotlist,
                                  std::span<const LinkedUserRecord> departed,
                                  std::span<const LinkedUserRecord> arrived,
                                  OnlineRateRecorder* recorder, GuildService* guild);

} // namespace kestrum
