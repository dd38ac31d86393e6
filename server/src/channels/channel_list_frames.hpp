#pragma once

// The frames of the channel lists and of a channel's member list, built from the
// registry's copies (list_entries, names_view) in the asking session's encoding: channel
// and member names strictly (a name the session's CP932 cannot hold fails the whole
// list: no partial list is sent), topics leniently ("?" for what CP932 cannot hold).
//
//   618 = name SP member-count SP topic            ; the channel list, then 617 (empty)
//   828 = name SP member-count SP private SP level SP limit SP topic
//                                                  ; the full list, then 827 (empty)
//   825 = channel SP shown-name SP files SP link-type ; a member list, then 830 (empty)
//
// The notice form of a channel list, for a request that came through a service
// pseudo-user or a channel: one notice "[" member-count "] " name per channel, then one
// notice ".".
//
// In an 828 the topic is "" when it holds no byte above the space, is wrapped in double
// quotes when it holds a space, and is written as it is otherwise (the protocol's
// quoted field).
//
// Pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channels/records/channel_error.hpp"
#include "channels/registry/channel_registry_views.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

// Whether a user of `level` sees the channel in the level-filtered lists: the level is
// at least the channel's minimum, and the channel is not private unless the level is 2
// (Moderator) or more.
[[nodiscard]] bool channel_visible_to(const ChannelListEntry& entry, std::uint64_t level) noexcept;

// 618 per entry (only those visible to `level` when given), then 617. Encoding: a name
// the session cannot read, or a frame beyond `max_payload`.
[[nodiscard]] std::expected<std::vector<protocol::SharedBytes>, ChannelError>
channel_list_frames(std::span<const ChannelListEntry> entries, std::optional<std::uint64_t> level,
                    bool utf8, std::size_t max_payload);

// 828 per entry (only those visible to `level` when given), then 827; errors as above.
[[nodiscard]] std::expected<std::vector<protocol::SharedBytes>, ChannelError>
full_channel_list_frames(std::span<const ChannelListEntry> entries,
                         std::optional<std::uint64_t> level, bool utf8, std::size_t max_payload);

// One channel of the plain name lists.
struct ChannelNameCount {
  std::string name;
  std::uint64_t member_count = 0;

  friend bool operator==(const ChannelNameCount&, const ChannelNameCount&) = default;
};

// The name and member count of each entry, in order; only those visible to `level` when
// given (channel_visible_to).
[[nodiscard]] std::vector<ChannelNameCount>
channel_names_with_counts(std::span<const ChannelListEntry> entries,
                          std::optional<std::uint64_t> level);

// The notice form (see above) from `target`: each line written strictly in the session's
// encoding; a line it cannot hold, or that makes no frame, is left out and the others are
// still sent. The closing "." is always there (unless `max_payload` cannot hold it).
[[nodiscard]] std::vector<protocol::SharedBytes>
channel_count_notice_frames(std::span<const ChannelNameCount> channels, const NoticeTarget& target,
                            bool utf8, std::size_t max_payload);

// 825 per line of the view, then 830; errors as above.
[[nodiscard]] std::expected<std::vector<protocol::SharedBytes>, ChannelError>
channel_names_frames(const ChannelNamesView& view, bool utf8, std::size_t max_payload);

} // namespace kestrum
