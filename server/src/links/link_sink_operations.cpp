/*
 * Applies what linked servers report to local sessions and to the services that announce users.
 * Work on local sessions goes through the session registry, while remote users pass as lists of
 * records to the recorder, the hotlist and the guild. The linked_session_user overloads differ
 * only in where the route and time come from, and end in the one that is given both. No state is
 * kept here between calls.
 */
#include "links/link_sink_operations.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_lifecycle_sink.hpp"
#include "registry/session_registry.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

bool request_local_session_lookup(const SessionRegistry& sessions, std::string_view key) {
  // The key is looked up exactly as given, whereas the functions that take a nick run it through
  // nick_key first; the caller must pass a finished key.
  const std::string keys[] = {std::string(key)};
  const auto [revision, presence] = sessions.lookup_local_sessions(keys);
  (void)revision;
  return !presence.empty() && presence.front() != LocalPresence::Absent;
}

std::string_view error_text(LocalSessionCleanupError error) noexcept {
  switch (error) {
  case LocalSessionCleanupError::CleanupFailed:
    return "local-session-cleanup";
  }
  return "local-session-cleanup";
}

std::string_view error_debug(LocalSessionCleanupError error) noexcept {
  switch (error) {
  case LocalSessionCleanupError::CleanupFailed:
    return "CleanupFailed";
  }
  return "CleanupFailed";
}

std::expected<bool, LocalSessionCleanupError>
cleanup_local_sessions_held(SessionRegistry& sessions, std::string_view nick) {
  // The list is taken once, before the first removal, so the walk does not depend on what the
  // registry still holds as entries go.
  const std::vector<CloseWatchPair> entries = sessions.terminal_close_watches(nick_key(nick));
  bool removed_any = false;
  for (const CloseWatchPair& entry : entries) {
    const auto removed = sessions.remove_session(entry.handle, true);
    if (!removed) {
      // Clearing the marks of an entry whose own removal is under way would let a second
      // removal start beside it.
      if (removed.error() != SessionRegistryError::CleanupInProgress) {
        sessions.clear_session_marks(entry.handle);
      }
      // The error replaces removed_any, so the caller cannot tell whether earlier entries went. If
      // the second of three is refused, the first is already gone and signalled, and the third is
      // untouched.
      return std::unexpected(LocalSessionCleanupError::CleanupFailed);
    }
    if (!*removed) {
      continue;
    }
    // Raised only after the removal succeeded, so a refused session is never told to close. An
    // entry with no control, or whose receiver is gone, still counts as removed.
    if (entry.control && entry.control->has_receiver()) {
      (void)entry.control->raise();
    }
    removed_any = true;
  }
  return removed_any;
}

CollisionFarewell name_taken_farewell(std::vector<std::string> username_keys,
                                      ProtocolLanguage language, std::uint64_t payload_limit) {
  CollisionFarewell farewell{.username_keys = std::move(username_keys)};
  const std::string text =
      render_protocol_text(ProtocolTextKey::DUPLICATE_USERNAME_REJECTION, language, {});
  // An error message that ends the session once written, as a kill here tells its user:
  // the login itself was accepted.
  for (const bool utf8 : {false, true}) {
    // Both encodings are prepared because the farewell may go to several terminals: slot 0 holds
    // the non-UTF-8 frame, slot 1 the UTF-8 one. A frame that cannot be encoded within the limit
    // leaves its slot as it was, without affecting the other.
    if (auto frame = protocol::encode_error_message(protocol::encode_session_text(utf8, text),
                                                    payload_limit)) {
      farewell.notice[utf8 ? 1 : 0] = std::move(*frame);
    }
  }
  return farewell;
}

bool is_nick_known(const SessionRegistry& sessions, const UserDirectory& directory,
                   std::string_view nick) {
  // The registry is searched by key, the directory by the nick as given; a local hit skips the
  // directory.
  if (sessions.snapshot_by_username(nick_key(nick))) {
    return true;
  }
  return directory.lookup_network_user(nick).has_value();
}

void record_online_rate_names(OnlineRateRecorder* recorder, std::span<const LinkedUserRecord> users,
                              bool online) {
  if (recorder == nullptr || users.empty()) {
    return;
  }
  // One time is taken for the whole list, so all its names carry the same second.
  OnlineRateEvent event{.names = {}, .unix_seconds = lifecycle_unix_seconds(), .online = online};
  event.names.reserve(users.size());
  for (const LinkedUserRecord& user : users) {
    event.names.push_back(user.name);
  }
  submit_online_rate_event(*recorder, std::move(event));
}

void announce_remote_user_changes(HotlistContext& hotlist,
                                  std::span<const LinkedUserRecord> departed,
                                  std::span<const LinkedUserRecord> arrived,
                                  OnlineRateRecorder* recorder, GuildService* guild) {
  // Departures go before arrivals here and in the loops below, so a name in both lists ends up
  // online. The reverse order would leave its watchers with a sign-off as the last word.
  record_online_rate_names(recorder, departed, false);
  record_online_rate_names(recorder, arrived, true);
  for (const LinkedUserRecord& user : departed) {
    hotlist.notify_hotlist_watchers(user.name, false, 0);
    if (guild != nullptr) {
      guild->announce_user_departure(user.name);
    }
  }
  for (const LinkedUserRecord& user : arrived) {
    hotlist.notify_hotlist_watchers(user.name, true, user.link_speed);
    if (guild != nullptr) {
      guild->announce_user_update(user.name);
    }
  }
}

IpAddress published_address(const NetworkUserView& user) {
  IpAddress address;
  // The published number carries the first octet in its low byte.
  for (std::size_t i = 0; i < 4; ++i) {
    // For 0x0100007F the shifts by 0, 8, 16 and 24 leave the low bytes 127, 0, 0 and 1, which
    // gives 127.0.0.1.
    address.octets[i] = static_cast<std::uint8_t>(user.ipv4_address >> (8 * i));
  }
  return address;
}

LinkedSessionUser linked_session_user(const NetworkUserView& user,
                                      const std::optional<LinkRoute>& route,
                                      std::chrono::steady_clock::time_point now) {
  LinkedSessionUser session{.username = user.name,
                            .client = user.client,
                            .address = published_address(user),
                            .killed = departs_by_kill(user, now)};
  if (route) {
    session.server = route->first_text;
  }
  return session;
}

LinkedSessionUser linked_session_user(const UserDirectory& directory, const NetworkUserView& user) {
  // The route is read at call time, so this form must run while the directory still holds the
  // route of the user's link slot; afterwards the session would name no server.
  return linked_session_user(user, directory.route_for_link(user.link_slot),
                             std::chrono::steady_clock::now());
}

LinkedSessionUser linked_session_user(std::span<const LinkRoute> routes, const NetworkUserView& user) {
  std::optional<LinkRoute> route;
  for (const LinkRoute& known : routes) {
    if (known.link_slot == user.link_slot) {
      // The first route with the user's slot wins; without a match the route stays empty and the
      // server is left unset.
      route = known;
      break;
    }
  }
  return linked_session_user(user, route, std::chrono::steady_clock::now());
}

LinkedUserRecord arrived_linked_record(const NetworkUserView& user) {
  LinkedUserRecord record;
  record.name = user.name;
  record.link_speed = user.link_speed;
  record.shared_files = user.shared_files;
  return record;
}

} // namespace kestrum
