#pragma once

// The frames channel operations build for one recipient, in the recipient's text
// encoding (UTF-8 when `utf8` is set, else CP932):
//
//   405, 409, 401  = channel                                   ; single-field frames
//   406, 407, 408  = channel SP shown-name SP files SP link-type ; member lines
//   410            = channel SP topic
//   824 (MOTD)     = channel SP "Server" SP DQ line DQ
//   403 (notice)   = channel SP "Server" SP text
//
// Channel and member names are converted strictly: a name the recipient's CP932 cannot
// hold fails the frame (Encoding), as does a payload beyond `frame_limit`. Topics, MOTD
// lines and notice texts are converted lossily ("?" for what CP932 cannot hold).
//
// Pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/records/channel.hpp"
#include "channels/records/channel_error.hpp"
#include "channels/registry/channel_notification_delivery.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

// A member line of `message_type` (406 joined, 407 left, 408 list entry).
[[nodiscard]] std::expected<protocol::SharedBytes, ChannelError>
encode_member_line(std::uint16_t message_type, std::string_view channel, const MemberLine& line,
                   bool utf8, std::size_t frame_limit);

// Adds the member line of `message_type` to every member of `channel` that `told`
// picks and whose session has not ended, each in its own encoding; answers how many of
// them it could not be built for (they are left out). The line is the same for every
// recipient of one encoding, so it is built at most twice and shared.
template <class Told>
std::uint64_t add_member_line(std::vector<ChannelNotification>& notices, const Channel& channel,
                              std::uint16_t message_type, const MemberLine& line,
                              std::size_t frame_limit, Told&& told) {
  std::uint64_t unbuilt = 0;
  std::optional<protocol::SharedBytes> built[2];
  bool unbuildable[2] = {false, false};
  for (const ChannelMember& recipient : channel.members) {
    if (recipient.ended() || !told(recipient)) {
      continue;
    }
    const std::size_t slot = recipient.utf8 ? 1 : 0;
    if (!built[slot] && !unbuildable[slot]) {
      auto frame = encode_member_line(message_type, channel.name, line, recipient.utf8, frame_limit);
      if (frame) {
        built[slot] = std::move(*frame);
      } else {
        unbuildable[slot] = true;
      }
    }
    if (unbuildable[slot]) {
      ++unbuilt;
      continue;
    }
    notices.push_back(
        ChannelNotification{{*built[slot]}, recipient.outbox, recipient.control, recipient.handle});
  }
  return unbuilt;
}

// A frame whose payload is the channel name alone (405, 409, 401).
[[nodiscard]] std::expected<protocol::SharedBytes, ChannelError>
encode_channel_name_frame(std::uint16_t message_type, std::string_view channel, bool utf8,
                          std::size_t frame_limit);

// The 410 topic frame (sent also for an empty topic).
[[nodiscard]] std::expected<protocol::SharedBytes, ChannelError>
encode_channel_topic_frame(std::string_view channel, std::string_view topic, bool utf8,
                           std::size_t frame_limit);

// A public message (403) from "Server" in the channel.
[[nodiscard]] std::expected<protocol::SharedBytes, ChannelError>
encode_server_channel_message(std::string_view channel, std::string_view text, bool utf8,
                              std::size_t frame_limit);

// The lines a channel MOTD is sent as: cut at LF (a CR before it dropped, no empty line
// after a final line break), lines starting with ";" left out, every double quote made a
// backquote, each line enclosed in double quotes.
[[nodiscard]] std::vector<std::string> channel_motd_lines(std::string_view motd);

// The MOTD as channel emotes (824) from "Server", one per line of channel_motd_lines; a
// line whose frame cannot be built is left out.
[[nodiscard]] std::vector<protocol::SharedBytes>
encode_channel_motd_frames(std::string_view channel, std::string_view motd, bool utf8,
                           std::size_t frame_limit);

} // namespace kestrum
