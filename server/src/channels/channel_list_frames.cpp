/*
 * Turns channel list entries and member views into encoded protocol frames for one session. The
 * two list builders share listing_frames, which filters by level, encodes the entries in order and
 * closes with an end frame, while the member list runs its own loop under the same all-or-nothing
 * rule. The notice form works in two steps: channel_names_with_counts filters and copies, then
 * channel_count_notice_frames writes one line for each channel and drops just the lines that fail.
 * No state is kept between calls.
 */
#include "channels/channel_list_frames.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/user_level.hpp"
#include "protocol/channels/channel_list.hpp"
#include "protocol/channels/channel_membership.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/channels/full_channel_list.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {
namespace {

using protocol::SharedBytes;
using Frames = std::vector<SharedBytes>;

// Adds an encoded frame; false when it could not be encoded.
bool append_frame(Frames& frames, std::expected<SharedBytes, protocol::FrameCodecError> frame) {
  // The codec's reason is dropped here; callers turn false into ChannelError::Encoding.
  if (!frame) {
    return false;
  }
  frames.push_back(std::move(*frame));
  return true;
}

// The entries a list shows, each encoded by `line` (none: the name cannot be encoded,
// or the frame does not fit), then the end frame.
template <class Line>
std::expected<Frames, ChannelError>
listing_frames(std::span<const ChannelListEntry> entries, std::optional<std::uint64_t> level,
               std::expected<SharedBytes, protocol::FrameCodecError> end, Line&& line) {
  // The reservation is an upper bound: one frame for each entry plus the end frame, fewer when the
  // level hides some.
  Frames frames;
  frames.reserve(entries.size() + 1);
  for (const ChannelListEntry& entry : entries) {
    // Without a level nothing is filtered. A hidden entry is skipped before it is encoded, so a
    // hidden channel whose name the session cannot hold does not fail the list.
    if (level && !channel_visible_to(entry, *level)) {
      continue;
    }
    std::optional<SharedBytes> frame = line(entry);
    if (!frame) {
      return std::unexpected(ChannelError::Encoding);
    }
    frames.push_back(std::move(*frame));
  }
  // The end frame was encoded by the caller before the loop ran, but its failure is looked at only
  // here, so an entry that fails returns first. Both give the same error.
  if (!append_frame(frames, std::move(end))) {
    return std::unexpected(ChannelError::Encoding);
  }
  return frames;
}

// Lets the codec's result serve as the return value of a `line` callback, where none stands for
// any encoding failure.
std::optional<SharedBytes> encoded(std::expected<SharedBytes, protocol::FrameCodecError> frame) {
  return frame ? std::optional<SharedBytes>(std::move(*frame)) : std::nullopt;
}

} // namespace

// Both tests must pass. A private channel with minimum 0 is hidden from level 1 and shown to level
// 2; a private channel with minimum 3 is still hidden from level 2, by the first test.
bool channel_visible_to(const ChannelListEntry& entry, std::uint64_t level) noexcept {
  return level_number_at_least(level, entry.min_level) &&
         (!entry.is_private || is_moderator_or_above(saturated_user_level(level)));
}

std::expected<Frames, ChannelError> channel_list_frames(std::span<const ChannelListEntry> entries,
                                                        std::optional<std::uint64_t> level,
                                                        bool utf8, std::size_t max_payload) {
  return listing_frames(
      entries, level, protocol::encode_plain_channel_list_end(max_payload),
      [utf8, max_payload](const ChannelListEntry& entry) -> std::optional<SharedBytes> {
        // The name must stay in this local until the frame is built, because view() only refers to
        // its bytes.
        const auto name = protocol::encode_session_bytes_strict(entry.name, utf8);
        if (!name) {
          return std::nullopt;
        }
        return encoded(protocol::encode_plain_channel_list_entry(
            name->view(), entry.member_count, protocol::encode_session_text(utf8, entry.topic),
            max_payload));
      });
}

std::expected<Frames, ChannelError>
full_channel_list_frames(std::span<const ChannelListEntry> entries,
                         std::optional<std::uint64_t> level, bool utf8, std::size_t max_payload) {
  return listing_frames(
      entries, level, protocol::encode_channel_list_end(),
      [utf8, max_payload](const ChannelListEntry& entry) -> std::optional<SharedBytes> {
        const auto name = protocol::encode_session_bytes_strict(entry.name, utf8);
        if (!name) {
          return std::nullopt;
        }
        const std::string topic = protocol::encode_session_text(utf8, entry.topic);
        // Levels run 0 to 4; the clamp only keeps a corrupt record from wrapping.
        const auto level_byte = static_cast<std::uint8_t>(std::min<std::uint64_t>(entry.min_level, 255));
        // The private flag goes out as one byte, 1 or 0. The level byte is capped, so a stored 300
        // is sent as 255, where a bare cast would give 44.
        return encoded(protocol::encode_channel_list_entry(
            protocol::FullChannelListEntry{name->view(), entry.member_count,
                                           static_cast<std::uint8_t>(entry.is_private ? 1 : 0),
                                           level_byte, entry.member_limit, topic},
            max_payload));
      });
}

std::expected<Frames, ChannelError> channel_names_frames(const ChannelNamesView& view, bool utf8,
                                                         std::size_t max_payload) {
  // Encoded once, ahead of the loop, and repeated in every entry frame. A channel name the session
  // cannot hold therefore fails the call even when the view has no lines.
  const auto channel = protocol::encode_session_bytes_strict(view.name, utf8);
  if (!channel) {
    return std::unexpected(ChannelError::Encoding);
  }
  Frames frames;
  frames.reserve(view.lines.size() + 1);
  for (const ChannelNamesLine& line : view.lines) {
    const auto name = protocol::encode_session_bytes_strict(line.shown_name, utf8);
    if (!name || !append_frame(frames, protocol::encode_channel_names_entry(
                                           channel->view(), name->view(), line.shared_files,
                                           line.link_type, max_payload))) {
      return std::unexpected(ChannelError::Encoding);
    }
  }
  if (!append_frame(frames, protocol::encode_channel_names_end(max_payload))) {
    return std::unexpected(ChannelError::Encoding);
  }
  return frames;
}

std::vector<ChannelNameCount> channel_names_with_counts(std::span<const ChannelListEntry> entries,
                                                        std::optional<std::uint64_t> level) {
  std::vector<ChannelNameCount> channels;
  channels.reserve(entries.size());
  for (const ChannelListEntry& entry : entries) {
    // The name is copied into an owned string, so the result does not depend on `entries` staying
    // alive.
    if (!level || channel_visible_to(entry, *level)) {
      channels.push_back(ChannelNameCount{entry.name, entry.member_count});
    }
  }
  return channels;
}

Frames channel_count_notice_frames(std::span<const ChannelNameCount> channels,
                                   const NoticeTarget& target, bool utf8, std::size_t max_payload) {
  Frames frames;
  frames.reserve(channels.size() + 1);
  // A failed line just returns from the lambda, so the loop goes on with the next channel. No
  // level is checked here: `channels` must already be filtered for the reader.
  const auto notice = [&](std::string_view line) {
    const auto bytes = protocol::encode_session_bytes_strict(line, utf8);
    if (!bytes) {
      return;
    }
    if (auto frame = encode_sender_notice(max_payload, target, bytes->view(), utf8)) {
      frames.push_back(std::move(*frame));
    }
  };
  for (const ChannelNameCount& channel : channels) {
    // A channel #lobby with 3 members gives the line "[3] #lobby".
    notice(fmt::format("[{}] {}", channel.member_count, channel.name));
  }
  // Sent after an empty list too, so the reader can tell that the list has ended.
  notice(".");
  return frames;
}

} // namespace kestrum
