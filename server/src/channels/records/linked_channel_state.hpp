#pragma once

// What a linked server reports about channels, as the channel registry takes it: the
// single-user operations (a member joining or leaving, one channel definition) and the
// whole channel state of a link synchronisation (ChannelRegistry::prepare_linked_channel_state
// and install_linked_channel_state).
//
// A user behind a link is identified by its nick (compared after Unicode lower-casing),
// the id of the link its record arrived through and its terminal number there (the
// directory's link slot: the handle of the user's home server). Texts are as received.
// Plain values; nothing here locks.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "channels/records/channel.hpp"
#include "channels/records/channel_error.hpp"
#include "delivery/directory/network_user_projection.hpp"
#include "delivery/directory/user_directory.hpp"

namespace kestrum {

// The answer of set_linked_presence.
enum class LinkedPresenceOutcome : std::uint8_t {
  // An entry was added or removed, but the nick was (or still is) in the channel through
  // a local member or another linked entry: nobody is told.
  StillPresent = 0,
  // The nick's presence changed: it is new in the channel, or gone from it entirely.
  Changed = 1,
  Unchanged = 2, // nothing changed
};

// A remote user joining or leaving a channel, as linked_membership_notices shows it.
struct LinkedMembershipNotice {
  std::string nick{};
  std::uint64_t shared_files = 0;
  std::uint8_t link_type = 0;
  std::uint64_t level = 1;
  bool cloaked = false;
  std::string channel{};
  bool joining = true;
  // Tell the channel's operators when a remote user of level 2 or more with operator
  // rights joins (below level 2 they are always told).
  bool operator_notice = false;
  std::string server_alias{}; // names the server in that notice
};

// The notice of `user` (the directory's entry) joining or leaving `channel` under `nick`,
// with the figures, level and cloak the entry holds; no operator notice.
[[nodiscard]] LinkedMembershipNotice linked_membership_notice_of(const NetworkUserView& user,
                                                                 std::string nick,
                                                                 std::string channel, bool joining);

// The channels one user of the link sits in, by key (ASCII lower-cased names).
struct LinkedUserChannels {
  std::string nick{}; // as received
  std::int64_t link_id = 0;
  std::int32_t terminal = 0;
  std::vector<std::string> channels{};

  friend bool operator==(const LinkedUserChannels&, const LinkedUserChannels&) = default;
};

// One operator or voice grant of a snapshot.
struct LinkedChannelGrant {
  std::string channel{};
  std::string nick{};
};

// A linked member recorded under another link that the snapshot takes over (the
// directory's projection names them, LinkProjection::claimed_users).
using ClaimedLinkedUser = LinkedUserLocation;

// A snapshot's membership as the link reports it: a nick and the names of its channels.
struct LinkedChannelMembership {
  std::string nick{};
  std::vector<std::string> channels{};
};

// The channel side of a link's synchronisation.
struct LinkedChannelSnapshot {
  std::vector<LinkedChannelDefinition> definitions{};
  std::vector<LinkedUserChannels> memberships{};
  std::vector<LinkedChannelGrant> operator_grants{};
  std::vector<LinkedChannelGrant> voice_grants{};
  std::vector<ClaimedLinkedUser> claimed{};
};

// One user's channels newly joined or left by an install: (channel id, display name),
// by id ascending.
struct LinkedMembershipChange {
  std::string nick{}; // as the link's records first showed it
  std::vector<std::pair<std::uint64_t, std::string>> channels{};

  friend bool operator==(const LinkedMembershipChange&, const LinkedMembershipChange&) = default;
};

// What an install changed for the link's users, each list sorted by nick (byte order),
// and the channels that existed here whose settings or lists it changed (display names,
// in the order of the definitions).
struct LinkedMembershipChanges {
  std::vector<LinkedMembershipChange> joined{};
  std::vector<LinkedMembershipChange> departed{};
  std::vector<std::string> resettled{};
};

class ChannelRegistry;

// A checked snapshot, ready for ChannelRegistry::install_linked_channel_state. It holds no
// lock; the registry it was prepared on must outlive it.
class PreparedLinkedChannelState {
public:
  [[nodiscard]] std::int64_t link_id() const noexcept { return link_id_; }
  [[nodiscard]] const LinkedChannelSnapshot& snapshot() const noexcept { return snapshot_; }

private:
  friend class ChannelRegistry;
  PreparedLinkedChannelState(ChannelRegistry& registry, std::int64_t link_id,
                             LinkedChannelSnapshot snapshot)
      : registry_(&registry), link_id_(link_id), snapshot_(std::move(snapshot)) {}

  ChannelRegistry* registry_;
  std::int64_t link_id_;
  LinkedChannelSnapshot snapshot_;
};

// The per-user channel lists of a snapshot for the install: `memberships` merged by
// Unicode-lower-cased nick (channel keys once each, in the order first named), paired
// with the link's users sorted by nick (byte order); a user without a membership gets
// an empty list. Encoding when a channel name breaks the key rule.
[[nodiscard]] std::expected<std::vector<LinkedUserChannels>, ChannelError>
build_linked_user_channels(std::span<const NetworkUserView> link_users,
                           std::span<const LinkedChannelMembership> memberships);

} // namespace kestrum
