#include "channels/registry/channel_member_lines.hpp"

#include <utility>

#include "protocol/channels/channel_membership.hpp"
#include "protocol/channels/channel_text.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/session/login.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

using protocol::SharedBytes;

namespace {

// A channel frame as the registry answers it: whatever made the encoder fail, the
// channel's error is Encoding.
template <class Encoded>
std::expected<SharedBytes, ChannelError> channel_frame(Encoded frame) {
  if (!frame) {
    return std::unexpected(ChannelError::Encoding);
  }
  return std::move(*frame);
}

// The frame `build` makes of the channel's name in the session encoding; Encoding when the
// name cannot be written in it.
template <class Build>
std::expected<SharedBytes, ChannelError> named_channel_frame(std::string_view channel, bool utf8,
                                                             Build&& build) {
  const auto name = protocol::encode_session_bytes_strict(channel, utf8);
  if (!name) {
    return std::unexpected(ChannelError::Encoding);
  }
  return channel_frame(build(name->view()));
}

} // namespace

std::expected<SharedBytes, ChannelError> encode_member_line(std::uint16_t message_type,
                                                            std::string_view channel,
                                                            const MemberLine& line, bool utf8,
                                                            std::size_t frame_limit) {
  const auto shown = protocol::encode_session_bytes_strict(line.shown_name, utf8);
  if (!shown) {
    return std::unexpected(ChannelError::Encoding);
  }
  return named_channel_frame(channel, utf8, [&](std::string_view name) {
    return protocol::encode_channel_member_line(message_type, name, shown->view(),
                                                line.shared_files, line.link_type, frame_limit);
  });
}

std::expected<SharedBytes, ChannelError> encode_channel_name_frame(std::uint16_t message_type,
                                                                   std::string_view channel,
                                                                   bool utf8,
                                                                   std::size_t frame_limit) {
  return named_channel_frame(channel, utf8, [&](std::string_view name) {
    return protocol::encode_frame_of_type(message_type, name, frame_limit);
  });
}

std::expected<SharedBytes, ChannelError> encode_channel_topic_frame(std::string_view channel,
                                                                    std::string_view topic,
                                                                    bool utf8,
                                                                    std::size_t frame_limit) {
  return named_channel_frame(channel, utf8, [&](std::string_view name) {
    std::string payload(name);
    payload += ' ';
    payload += protocol::encode_session_text(utf8, topic);
    return protocol::encode_frame(protocol::wire(protocol::MessageType::ChannelTopic), payload,
                                  frame_limit);
  });
}

std::expected<SharedBytes, ChannelError> encode_server_channel_message(std::string_view channel,
                                                                       std::string_view text,
                                                                       bool utf8,
                                                                       std::size_t frame_limit) {
  return named_channel_frame(channel, utf8, [&](std::string_view name) {
    return protocol::encode_public_message(name, "Server",
                                           protocol::encode_session_text(utf8, text), frame_limit);
  });
}

std::vector<std::string> channel_motd_lines(std::string_view motd) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < motd.size()) {
    const std::size_t end = motd.find('\n', start);
    std::string_view line =
        motd.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? motd.size() : end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!line.empty() && line.front() == ';') {
      continue;
    }
    std::string quoted;
    quoted.reserve(line.size() + 2);
    quoted += '"';
    for (const char c : line) {
      quoted += c == '"' ? '`' : c;
    }
    quoted += '"';
    lines.push_back(std::move(quoted));
  }
  return lines;
}

std::vector<SharedBytes> encode_channel_motd_frames(std::string_view channel,
                                                    std::string_view motd, bool utf8,
                                                    std::size_t frame_limit) {
  std::vector<SharedBytes> frames;
  const auto name = protocol::encode_session_bytes_strict(channel, utf8);
  if (!name) {
    return frames;
  }
  for (const std::string& line : channel_motd_lines(motd)) {
    const std::string text = protocol::encode_session_text(utf8, line);
    if (auto frame = protocol::encode_emote(name->view(), "Server", text, frame_limit)) {
      frames.push_back(std::move(*frame));
    }
  }
  return frames;
}

} // namespace kestrum
