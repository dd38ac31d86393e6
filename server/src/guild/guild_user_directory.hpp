#pragma once

// GuildPresence: the users that attached guild peers announced (9010), one table per
// peer, and the names under which local clients see them.
//
// A guild user has three names: its nick as its home peer announced it; its visible
// name, the nick itself unless that collides with a name in use here, else
// "nick(abbreviation)" and then "nick(registered name)" (none when all of them
// collide); and its qualified name, always "nick(abbreviation or registered name)",
// kept only when it is a guild token, under which classic links see the user.
//
// Every key is the name's username key (nick_key: per-character Unicode lower case), as
// the session registry and the user directory key theirs. Two indexes map visible and
// qualified keys to (peer key, nick key); no two users share a visible key (a key in
// either index is refused as visible name), while a later qualified key takes an
// earlier one over.
//
// Each peer table carries the attach generation of the session that owns it; every
// per-peer operation passes its own and changes nothing when it differs, so a stale
// session never touches its successor's table.
//
// One std::mutex over everything, held for one operation; records leave it as copies.
// A failing holder releases it as usual, so there is no "unavailable" answer. The
// caller's NameTakenTest runs under it (it takes the registry's and the user
// directory's locks in turn, never this one).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/guild/guild_message.hpp"
#include "registry/seeded_hash.hpp"

namespace kestrum {

struct GuildUser {
  std::string home_peer; // the announcing peer's key
  std::string nick;      // as announced
  std::string client;
  std::optional<std::string> visible_name;
  std::optional<std::string> qualified_name;
  std::uint64_t login_time = 0;
  std::uint32_t shared_files = 0;
  std::uint32_t flags = 0; // bit 0: cloaked
  std::uint8_t level = 1;
  std::uint8_t speed = 0;

  [[nodiscard]] bool cloaked() const noexcept { return (flags & 1U) != 0; }
  friend bool operator==(const GuildUser&, const GuildUser&) = default;
};

// Whether a name key is already in use here (a local session, a network user, or a name
// the caller reserves). Asked, never remembered.
using NameTakenTest = std::function<bool(std::string_view key)>;

// "nick(suffix)".
[[nodiscard]] std::string suffixed_name(std::string_view nick, std::string_view suffix);

// What an announcement did to the peer's table.
struct GuildUpsertOutcome {
  enum class Kind : std::uint8_t { UnknownPeer, Presented, Updated, Replaced };
  Kind kind = Kind::UnknownPeer;
  std::optional<GuildUser> old_user; // Replaced, Updated: the record before
  std::optional<GuildUser> user;     // every kind but UnknownPeer
};

class GuildPresence {
public:
  GuildPresence() = default;
  GuildPresence(const GuildPresence&) = delete;
  GuildPresence& operator=(const GuildPresence&) = delete;

  // A fresh, empty table for the peer under `generation` (its registered name and the
  // accepted abbreviation, none when absent or empty); the users of the table it
  // replaces, unindexed. A table of a later generation is kept as it is (none then).
  std::vector<GuildUser> attach_peer(std::string_view peer_key, std::string registered_name,
                                     std::optional<std::string> abbreviation, std::uint64_t generation);
  // Removes the peer's table when it is `generation`'s; its users (none otherwise).
  std::vector<GuildUser> detach_peer(std::string_view peer_key, std::uint64_t generation);

  // Applies one announcement: the same nick with the same login time and spelling is
  // updated in place (names kept); anything else replaces the stored user, whose names
  // are dropped before the new ones are chosen. `force_suffix` skips the plain nick.
  [[nodiscard]] GuildUpsertOutcome upsert_peer_user(std::string_view peer_key, std::uint64_t generation,
                                                    const protocol::GuildUserAnnounce& announce,
                                                    bool force_suffix, const NameTakenTest& taken);
  // The removed user; none for an unknown nick, peer or generation.
  std::optional<GuildUser> remove_peer_user(std::string_view peer_key, std::uint64_t generation,
                                            std::string_view nick);
  [[nodiscard]] std::optional<GuildUser> user_of_peer(std::string_view peer_key, std::uint64_t generation,
                                                      std::string_view nick) const;
  // The same in the peer's current table, whatever its generation.
  [[nodiscard]] std::optional<GuildUser> current_user_of_peer(std::string_view peer_key,
                                                              std::string_view nick) const;

  // A local name has come to claim a guild user's plain visible name (`visible_key`):
  // the user moves to a suffixed one (its own qualified name is acceptable), or to none
  // when every candidate is taken. (old, new); none when the key names no user or the
  // visible name already carries a suffix.
  std::optional<std::pair<GuildUser, GuildUser>> demote_visible_name(std::string_view visible_key,
                                                                     const NameTakenTest& taken);

  // The user a local client means by `name`: its visible name, else its qualified
  // name, else the "nick(suffix)" form, the suffix being a peer's registered name or
  // abbreviation (any of them when two peers share one).
  [[nodiscard]] std::optional<GuildUser> find_relayed_user(std::string_view name) const;
  // (home peer key, nick) of find_relayed_user, or, for a "nick(suffix)" form of a known
  // peer whose nick is a guild token, that peer and the nick as written.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>>
  find_relayed_user_checked(std::string_view name) const;
  // Whether `key` is a guild user's qualified (visible) name key.
  [[nodiscard]] bool is_qualified_key(std::string_view key) const;
  [[nodiscard]] bool is_visible_key(std::string_view key) const;

  // Copies of every user that has a qualified name (those classic links can see), peer
  // by peer.
  [[nodiscard]] std::vector<GuildUser> presented_users() const;
  // Copies of the users in the peer's table, in the table's order; none for an unknown
  // peer.
  [[nodiscard]] std::vector<GuildUser> users_of_peer(std::string_view peer_key) const;
  // The users in the peer's table; 0 for an unknown peer.
  [[nodiscard]] std::size_t peer_user_count(std::string_view peer_key) const;
  // The sum of the peer's users' shared files; 0 for an unknown peer.
  [[nodiscard]] std::uint64_t peer_shared_file_total(std::string_view peer_key) const;

private:
  struct PeerPresence {
    std::string registered_name;
    std::optional<std::string> abbreviation;
    std::uint64_t generation = 0;
    std::unordered_map<std::string, GuildUser, SeededHash, std::equal_to<>> users; // by nick key
  };
  using UserRef = std::pair<std::string, std::string>; // (peer key, nick key)
  using Index = std::unordered_map<std::string, UserRef, SeededHash, std::equal_to<>>;

  [[nodiscard]] PeerPresence* peer_of(std::string_view peer_key, std::uint64_t generation);
  [[nodiscard]] const GuildUser* resolve(const Index& index, std::string_view key) const;
  [[nodiscard]] std::optional<std::pair<const std::string*, std::string>>
  suffix_peer(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> choose_visible_name(std::string_view nick, bool force_suffix,
                                                               const PeerPresence& peer,
                                                               const NameTakenTest& taken,
                                                               std::string_view excluded_key) const;
  void unindex(const GuildUser& user);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, PeerPresence, SeededHash, std::equal_to<>> peers_;
  Index visible_index_;
  Index qualified_index_;
};

} // namespace kestrum
