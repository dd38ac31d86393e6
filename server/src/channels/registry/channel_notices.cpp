#include "channels/registry/channel_notices.hpp"

#include <optional>
#include <string>

#include "protocol/channels/channel_text.hpp"
#include "protocol/frames/session_text.hpp"
#include "texts/message_builders.hpp"

namespace kestrum {

namespace {

// The 403 frame of one notice for one member; none when the channel name cannot be
// written in the member's encoding or the frame does not fit.
std::optional<protocol::SharedBytes> notice_frame(const ChannelNoticeContext& context,
                                                  const ChannelNoticeMember& member,
                                                  std::string_view text) {
  const protocol::SharedBytes body = protocol::encode_session_bytes(text, member.utf8);
  const auto channel = protocol::encode_session_bytes_strict(context.channel.name, member.utf8);
  if (!channel) {
    return std::nullopt;
  }
  auto frame =
      protocol::encode_public_message(channel->view(), "Server", body.view(), context.max_payload);
  if (!frame) {
    return std::nullopt;
  }
  return std::move(*frame);
}

void add_notice(std::vector<ChannelNoticeDelivery>& out, const ChannelNoticeContext& context,
                std::size_t index, const ChannelNoticeMember& member, std::string_view text) {
  if (auto frame = notice_frame(context, member, text)) {
    out.push_back(ChannelNoticeDelivery{index, std::move(*frame)});
  }
}

} // namespace

// The text is rendered once and reused for every member: rendering depends only on the
// key, the language and the arguments.

std::vector<ChannelNoticeDelivery>
build_voice_change_notices(const ChannelNoticeContext& context,
                           std::span<const ChannelNoticeMember> members, VoiceChange change,
                           std::string_view actor, std::string_view target) {
  std::vector<ChannelNoticeDelivery> out;
  std::optional<std::string> text;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ChannelNoticeMember& member = members[i];
    if (!context.channel.has_operator_rights(member.nick, member.level)) {
      continue;
    }
    if (!text) {
      text = render_channel_voice_change(context.language, actor, target, change, true);
    }
    add_notice(out, context, i, member, *text);
  }
  return out;
}

} // namespace kestrum
