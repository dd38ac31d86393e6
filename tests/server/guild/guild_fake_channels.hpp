/*
 * Answers the guild's channel calls from a map keyed by the ASCII-lowercased channel name, which
 * lookups fold their argument to match. Membership changes edit that map, while notices and text
 * lines only append to `log` and report success. Nicks are compared by Unicode lowercase, peer
 * names exactly. The answers for an attach come from separate public fields that a test fills
 * itself, so they do not follow from the channels added.
 */
#pragma once

// A channel registry as the guild reaches it (GuildChannelServices), in memory: channels
// by key with their guild members, the notices and lines the local members would get
// (in `log`), what an attach is told, and the members joined over classic links.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/ascii_case.hpp"
#include "encoding/unicode_case.hpp"
#include "guild/guild_channel_services.hpp"

namespace kestrum::testing {

class FakeChannels final : public GuildChannelServices {
public:
  struct Channel {
    std::string name;
    bool shared = true;
    std::string topic;
    // Paired with the peer, since the same nick may be present from two peers.
    std::vector<std::pair<std::string, std::string>> members; // (peer, nick)
  };

  void add(std::string name, bool is_shared = true, std::string topic = {}) {
    // Adding a name that differs only in ASCII case replaces the channel and drops its members.
    // `name` is copied, not moved: the right side of an assignment is evaluated first, and the key
    // is still to be read from it.
    channels[encoding::ascii_lowercase(name)] = Channel{name, is_shared, std::move(topic), {}};
  }

  // An unshared channel is answered like a missing one. The pair is the key and the name as it was
  // added.
  std::optional<std::pair<std::string, std::string>> visible_channel_name(std::string_view channel) const override {
    const auto found = channels.find(encoding::ascii_lowercase(channel));
    if (found == channels.end() || !found->second.shared) {
      return std::nullopt;
    }
    return std::pair(found->first, found->second.name);
  }
  bool is_guild_member(std::string_view peer, std::string_view nick, std::string_view channel) const override {
    const auto found = channels.find(encoding::ascii_lowercase(channel));
    return found != channels.end() && std::ranges::any_of(found->second.members, [&](const auto& member) {
             return member.first == peer &&
                    encoding::unicode_lowercase(member.second) == encoding::unicode_lowercase(nick);
           });
  }
  MembershipChange apply_guild_membership(std::string_view nick, std::string_view peer, std::string_view channel,
                                          bool joining) override {
    if (channel.empty()) {
      return {false, std::nullopt};
    }
    const auto found = channels.find(encoding::ascii_lowercase(channel));
    if (found == channels.end()) {
      return {};
    }
    auto& members = found->second.members;
    const auto member = std::ranges::find_if(members, [&](const auto& entry) {
      return entry.first == peer && encoding::unicode_lowercase(entry.second) == encoding::unicode_lowercase(nick);
    });
    // Joining while present (true == true) or leaving while absent (false == false) changes
    // nothing. An unshared channel refuses joins but still lets a member leave. Past this check, a
    // leaving member's iterator is valid to erase.
    if (joining == (member != members.end()) || (joining && !found->second.shared)) {
      return {};
    }
    if (joining) {
      members.emplace_back(peer, nick);
    } else {
      members.erase(member);
    }
    return {true, found->second.name};
  }
  bool notify_membership(const GuildChannelNotice& notice) override {
    log.push_back(std::string(notice.joining ? "join " : "part ") + notice.channel + " " + notice.shown_name + " " +
                  std::to_string(notice.shared_files) + " " + std::to_string(notice.speed));
    return true;
  }
  bool send_channel_text(const GuildChannelLine& line) override {
    log.push_back(std::string(line.emote ? "emote " : "text ") + line.channel + " " + line.shown_name + " " + line.text);
    return true;
  }
  // Names come in key order, unshared channels included.
  std::vector<std::string> channels_of_user(std::string_view nick, std::string_view peer) const override {
    std::vector<std::string> names;
    for (const auto& [key, channel] : channels) {
      if (is_guild_member(peer, nick, key)) {
        names.push_back(channel.name);
      }
    }
    return names;
  }
  InviteLookup invite_channel(std::string_view channel) const override {
    const auto found = channels.find(encoding::ascii_lowercase(channel));
    if (found == channels.end()) {
      return {};
    }
    return {true, GuildInviteChannel{found->second.name, found->second.topic}};
  }

  std::vector<GuildSharedChannel> shared_channels() const override { return shared; }
  // Only `views_readable` set to false gives nullopt; an unknown channel gives an empty list.
  std::optional<std::vector<NetworkUserView>> channel_member_views(std::string_view channel) const override {
    if (!views_readable) {
      return std::nullopt;
    }
    const auto found = member_views.find(encoding::ascii_lowercase(channel));
    return found != member_views.end() ? found->second : std::vector<NetworkUserView>{};
  }

  std::map<std::string, Channel> channels;
  std::vector<GuildSharedChannel> shared; // what an attach is told
  // Keys must be stored in lowercase, or the folded lookup misses them.
  std::map<std::string, std::vector<NetworkUserView>> member_views; // by channel key
  bool views_readable = true;
  std::vector<std::string> log;
};

} // namespace kestrum::testing
