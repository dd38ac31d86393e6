#include "channels/channel_list_frames.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "protocol/frame.hpp"
#include "protocol/message_type.hpp"
#include "protocol/session_text.hpp"

namespace kestrum {
namespace {

using protocol::SharedBytes;
using Frames = std::vector<SharedBytes>;

bool append_frame(Frames& frames, protocol::MessageType type, std::string_view payload,
                  std::size_t max_payload) {
  auto frame = protocol::encode_frame(protocol::wire(type), payload, max_payload);
  if (!frame) {
    return false;
  }
  frames.push_back(std::move(*frame));
  return true;
}

// The entries a list shows, each turned into one payload by `line` (none: the name
// cannot be encoded), then the end frame.
template <class Line>
std::expected<Frames, ChannelError>
listing_frames(std::span<const ChannelListEntry> entries, std::optional<std::uint64_t> level,
               protocol::MessageType entry_type, protocol::MessageType end_type,
               std::size_t max_payload, Line&& line) {
  Frames frames;
  frames.reserve(entries.size() + 1);
  for (const ChannelListEntry& entry : entries) {
    if (level && !channel_visible_to(entry, *level)) {
      continue;
    }
    const std::optional<std::string> payload = line(entry);
    if (!payload || !append_frame(frames, entry_type, *payload, max_payload)) {
      return std::unexpected(ChannelError::Encoding);
    }
  }
  if (!append_frame(frames, end_type, {}, max_payload)) {
    return std::unexpected(ChannelError::Encoding);
  }
  return frames;
}

} // namespace

bool channel_visible_to(const ChannelListEntry& entry, std::uint64_t level) noexcept {
  return level >= entry.min_level && (!entry.is_private || level >= 2);
}

std::string full_list_topic(std::string_view topic) {
  const bool visible = std::any_of(topic.begin(), topic.end(),
                                   [](char c) { return static_cast<unsigned char>(c) > 0x20; });
  if (!visible) {
    return "\"\"";
  }
  if (topic.find(' ') != std::string_view::npos) {
    return fmt::format("\"{}\"", topic);
  }
  return std::string(topic);
}

std::expected<Frames, ChannelError> channel_list_frames(std::span<const ChannelListEntry> entries,
                                                        std::optional<std::uint64_t> level,
                                                        bool utf8, std::size_t max_payload) {
  return listing_frames(entries, level, protocol::MessageType::ChannelListEntry,
                        protocol::MessageType::ChannelListEnd, max_payload,
                        [utf8](const ChannelListEntry& entry) -> std::optional<std::string> {
                          const auto name = protocol::encode_session_bytes_strict(entry.name, utf8);
                          if (!name) {
                            return std::nullopt;
                          }
                          return fmt::format("{} {} {}", name->view(), entry.member_count,
                                             protocol::encode_session_text(utf8, entry.topic));
                        });
}

std::expected<Frames, ChannelError>
full_channel_list_frames(std::span<const ChannelListEntry> entries,
                         std::optional<std::uint64_t> level, bool utf8, std::size_t max_payload) {
  return listing_frames(
      entries, level, protocol::MessageType::FullChannelListEntry,
      protocol::MessageType::FullChannelListEnd, max_payload,
      [utf8](const ChannelListEntry& entry) -> std::optional<std::string> {
        const auto name = protocol::encode_session_bytes_strict(entry.name, utf8);
        if (!name) {
          return std::nullopt;
        }
        return fmt::format("{} {} {} {} {} {}", name->view(), entry.member_count,
                           entry.is_private ? 1 : 0, entry.min_level, entry.member_limit,
                           protocol::encode_session_text(utf8, full_list_topic(entry.topic)));
      });
}

std::expected<Frames, ChannelError> channel_names_frames(const ChannelNamesView& view, bool utf8,
                                                         std::size_t max_payload) {
  const auto channel = protocol::encode_session_bytes_strict(view.name, utf8);
  if (!channel) {
    return std::unexpected(ChannelError::Encoding);
  }
  Frames frames;
  frames.reserve(view.lines.size() + 1);
  for (const ChannelNamesLine& line : view.lines) {
    const auto name = protocol::encode_session_bytes_strict(line.shown_name, utf8);
    if (!name ||
        !append_frame(frames, protocol::MessageType::ChannelNamesEntry,
                      fmt::format("{} {} {} {}", channel->view(), name->view(), line.shared_files,
                                  static_cast<unsigned>(line.link_type)),
                      max_payload)) {
      return std::unexpected(ChannelError::Encoding);
    }
  }
  if (!append_frame(frames, protocol::MessageType::ChannelNames, {}, max_payload)) {
    return std::unexpected(ChannelError::Encoding);
  }
  return frames;
}

std::vector<ChannelNameCount> channel_names_with_counts(std::span<const ChannelListEntry> entries,
                                                        std::optional<std::uint64_t> level) {
  std::vector<ChannelNameCount> channels;
  channels.reserve(entries.size());
  for (const ChannelListEntry& entry : entries) {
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
    notice(fmt::format("[{}] {}", channel.member_count, channel.name));
  }
  notice(".");
  return frames;
}

} // namespace kestrum
