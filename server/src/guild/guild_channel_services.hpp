#pragma once

// GuildChannelServices: what the guild asks of the live channel registry to share
// channels with its peers. The channel registry lies above the guild, so the guild
// declares this port and the service start installs the registry's implementation
// (channels/guild_channel_bridge.hpp) once; until then every shared-channel operation
// of the guild does nothing.
//
// A channel is shared when it exists here and is neither private nor anonymous; there
// is no list of shared channels. A guild user sits in a channel as a guild member: the
// nick its home server announced and that server's registered host name.
//
// Every operation takes the registry's lock for one short step and delivers without
// waiting. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/directory/user_directory.hpp"

namespace kestrum {

// A guild user joining or leaving a channel, as the channel's local members see it.
struct GuildChannelNotice {
  std::string channel;
  std::string shown_name; // the user's visible name
  std::uint32_t shared_files = 0;
  std::uint8_t speed = 0;
  bool cloaked = false;
  bool joining = true;
};

// A guild user's line in a channel, for the channel's local members.
struct GuildChannelLine {
  std::string channel;
  std::string nick;       // as its home server announced it
  std::string peer;       // its home server's registered host name
  std::string shown_name; // the user's visible name
  bool cloaked = false;
  bool emote = false;     // an emote: the text goes out in double quotes
  std::string text;
};

// A channel's name and topic as an invitation shows them.
struct GuildInviteChannel {
  std::string name;
  std::string topic;
};

// A shared channel as a newly attached peer is told of it: its display name, its topic
// and its local members (once per nick, Console users left out).
struct GuildChannelMemberFigures {
  std::string nick;
  std::uint64_t shared_files = 0;
  std::uint8_t speed = 0;
};
struct GuildSharedChannel {
  std::string name;
  std::string topic;
  std::vector<GuildChannelMemberFigures> members;
};

class GuildChannelServices {
public:
  virtual ~GuildChannelServices() = default;

  // The registry's (key, display name) of a shared channel; none when the channel is
  // absent, private or anonymous, or the name is bad.
  [[nodiscard]] virtual std::optional<std::pair<std::string, std::string>>
  visible_channel_name(std::string_view channel) const = 0;

  // Whether the channel holds the guild member (`peer` exact, `nick` compared after
  // Unicode lower-casing); false for an absent channel or a bad name.
  [[nodiscard]] virtual bool is_guild_member(std::string_view peer, std::string_view nick,
                                             std::string_view channel) const = 0;

  // Adds (`joining`) or removes a guild member. Never creates or removes a channel.
  // Changed: the channel's display name. Unchanged: none (an absent channel, a join of
  // a member already there or into a private or anonymous channel, a part of a member
  // not there). A bad channel name is an error (false in `ok`).
  struct MembershipChange {
    bool ok = true;
    std::optional<std::string> channel;
  };
  [[nodiscard]] virtual MembershipChange apply_guild_membership(std::string_view nick, std::string_view peer,
                                                                std::string_view channel, bool joining) = 0;

  // Tells the channel's local members of the join or part; false when the notices
  // could not be built (a bad channel name).
  virtual bool notify_membership(const GuildChannelNotice& notice) = 0;

  // Delivers the line to the channel's local members; false when nothing could be
  // delivered (a bad channel name or an absent channel).
  virtual bool send_channel_text(const GuildChannelLine& line) = 0;

  // The display names of the channels holding the guild member, in creation order.
  [[nodiscard]] virtual std::vector<std::string> channels_of_user(std::string_view nick,
                                                                  std::string_view peer) const = 0;

  // The channel's stored name and topic; none for an absent channel. An error (a bad
  // name) is false in `ok`.
  struct InviteLookup {
    bool ok = true;
    std::optional<GuildInviteChannel> channel;
  };
  [[nodiscard]] virtual InviteLookup invite_channel(std::string_view channel) const = 0;

  // Every shared channel with its local members, in key order.
  [[nodiscard]] virtual std::vector<GuildSharedChannel> shared_channels() const = 0;

  // The user directory's views of the channel's members joined over classic links, in
  // member order, each only when it is the entry of the member's link and server (the
  // others are skipped); empty for an absent channel or a bad name; none when the user
  // directory cannot be read.
  [[nodiscard]] virtual std::optional<std::vector<NetworkUserView>>
  channel_member_views(std::string_view channel) const = 0;
};

} // namespace kestrum
