/*
 * Answers a question about a channel's level or member limit from one registry snapshot, rendering
 * the text in the runtime's language and wrapping it as a notice frame in the session's encoding.
 * The outer optional says whether the message was such a question at all, the expected inside it
 * carries registry errors, and an empty frame list means there is nothing to send.
 */
#include "channels/registry/channel_setting_replies.hpp"

#include <array>
#include <string>

#include "channels/registry/channel_registry.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_builders.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

// `text` (UTF-8) as a "Server" line in `channel`.
FrameList server_channel_line(const SessionRuntime& runtime, std::string_view channel,
                              std::string_view text, bool utf8) {
  const auto bytes = protocol::encode_session_text_strict(utf8, text);
  if (!bytes) {
    return {};
  }
  auto frame = encode_sender_notice(
      runtime.max_payload, NoticeTarget(ChannelNoticeTarget{std::string(channel)}), *bytes, utf8);
  return frame ? FrameList{std::move(*frame)} : FrameList{};
}

// Only spaces count as blank: "   " holds no word, while a lone tab does.
bool holds_a_word(std::string_view arguments) {
  return arguments.find_first_not_of(' ') != std::string_view::npos;
}

} // namespace

std::optional<std::expected<FrameList, ChannelError>>
channel_setting_query_reply(const SessionRuntime& runtime, std::uint16_t message_type,
                            std::string_view arguments, std::string_view channel, bool utf8) {
  const bool level = message_type == protocol::wire(protocol::MessageType::ChannelLevel);
  const bool limit = message_type == protocol::wire(protocol::MessageType::ChannelLimit);
  if ((!level && !limit) || holds_a_word(arguments)) {
    return std::nullopt;
  }
  // A runtime without a registry gives the same error as a registry whose lock is unusable, so
  // callers need no separate case.
  if (!runtime.channel_registry) {
    return std::expected<FrameList, ChannelError>(std::unexpected(ChannelError::LockPoisoned));
  }
  auto snapshot = runtime.channel_registry->channel_snapshot(channel);
  if (!snapshot) {
    return std::expected<FrameList, ChannelError>(std::unexpected(snapshot.error()));
  }
  // The snapshot has two layers: the check above catches a refusal by the registry, this one a
  // channel that does not exist.
  if (!*snapshot) {
    return std::expected<FrameList, ChannelError>(FrameList{});
  }
  std::string text;
  if (level) {
    static constexpr std::array<std::string_view, 6> kLevelWords{"Leech", "User",  "Moderator",
                                                                 "Admin", "Elite", "Console"};
    const std::uint64_t min_level = (*snapshot)->min_level;
    // Level 2 gives "Moderator"; 6 and above give an empty word, as at() would throw there.
    const std::string_view word = min_level < kLevelWords.size() ? kLevelWords.at(min_level) : "";
    text = render_protocol_text(ProtocolTextKey::CHANNEL_LEVEL_CURRENT, runtime.language,
                                {{"level", word}});
  } else {
    text = render_channel_limit_current(runtime.language, (*snapshot)->member_limit, true)
               .value_or(std::string());
  }
  // The line carries the name from the snapshot, not the spelling in the request.
  return std::expected<FrameList, ChannelError>(
      server_channel_line(runtime, (*snapshot)->name, text, utf8));
}

} // namespace kestrum
