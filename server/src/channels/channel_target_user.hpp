#pragma once

// The user a channel command names (the target of a kick, a voice or an invitation), as
// the live data knows it, and whether a linked server reports a user in a channel. Both
// read the session registry, the user directory or the channel registry once, each under
// its own lock; neither waits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "registry/session_record.hpp"

namespace kestrum {

class ChannelRegistry;
struct SessionRuntime;

struct ChannelTargetUser {
  std::string name; // display form
  std::uint64_t level = 1;
  std::optional<SessionSnapshot> local; // its preferred terminal, when it has one here
};

// A local session first (by the Unicode lower-case form of `nick`), else a user of a
// linked server whose directory entry is not suppressed; none for anybody else.
[[nodiscard]] std::optional<ChannelTargetUser> find_channel_target_user(const SessionRuntime& runtime,
                                                                        std::string_view nick);

// Whether the linked members of `channel` hold `nick`; the channel names compared in ASCII
// case.
[[nodiscard]] bool linked_member_of(const ChannelRegistry& channels, std::string_view nick,
                                    std::string_view channel);

} // namespace kestrum
