#pragma once

// ChannelSnapshot: a copy of one live channel's settings and lists, taken under the
// channel registry's lock, for callers that work on the channel outside the lock (for
// one, to store a live channel as a registered channel, ChannelDefinition's
// from_live_channel). A plain value; nothing in it refers back to the registry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrum {

struct ChannelSnapshot {
  std::uint64_t min_level = 1; // lowest user level that may join (0 Leech .. 5 Console)
  std::string name;            // display name
  std::string topic;
  std::vector<std::string> operators; // operator nicks as stored
  std::vector<std::string> voices;    // voiced nicks as stored
  std::vector<std::string> bans;      // ban entries as entered
  std::uint64_t modes = 0;            // ChannelModes bits (channel.hpp)
  std::uint16_t member_limit = 100;
  bool locally_defined = false; // installed from this server's stored definitions
  std::optional<std::string> anonymous_label{}; // the label of an anonymous channel, else none

  friend bool operator==(const ChannelSnapshot&, const ChannelSnapshot&) = default;
};

// One channel as a newly linked server is told of it: its name and topic, its operator
// and voice lists as stored, the nick of each member (local and behind links), once per
// nick however many terminals sit in the channel, and its level, modes and member limit.
struct ChannelSyncEntry {
  std::string name{};
  std::string topic{};
  std::vector<std::string> operators{};
  std::vector<std::string> voices{};
  std::vector<std::string> members{};
  std::uint64_t min_level = 1;
  std::uint64_t modes = 0; // ChannelModes bits
  std::uint16_t member_limit = 100;
  // The label of an anonymous channel; none for a channel that shows nicks. A linked
  // server learns from it that the channel numbers its members there too.
  std::optional<std::string> anonymous_label{};
  std::vector<std::string> bans{}; // ban entries as entered

  friend bool operator==(const ChannelSyncEntry&, const ChannelSyncEntry&) = default;
};

} // namespace kestrum
