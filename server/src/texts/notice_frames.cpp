/*
 * Turns a notice, its optional target and the receiver's limits into ready protocol frames. Most
 * paths meet in the pointer overload of encode_notice_frame, which picks the sender form or the
 * plain 404. Some functions here take text already in the receiver's code page, while others take
 * UTF-8 and convert it strictly first, so mixing them up would encode a text twice or not at all.
 * No state is kept between calls, and a failure at any step shows only as an absent frame or an
 * empty list.
 */
#include "texts/notice_frames.hpp"

#include <array>

#include "core/enum_words.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/unicode_case.hpp"
#include "protocol/channels/channel_text.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/users/private_message.hpp"
#include "protocol/frames/session_text.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using protocol::SharedBytes;

// Indexed by the value of ServicePseudoUser, in both directions: the position found here is cast
// straight back to the enum. The order must therefore stay that of the enumerators; index 2, for
// example, is "ChanServ" and ServicePseudoUser::ChanServ.
constexpr std::array<std::string_view, 4> kServiceNames = {"OperServ", "NickServ", "ChanServ",
                                                           "MsgServ"};
constexpr std::string_view kChannelNoticeSender = "Server";

// Drops the encoder's error and keeps only whether there is a frame. The result is taken by value
// so that its bytes can be moved out.
template <class Encoded>
std::optional<SharedBytes> frame_or_none(Encoded encoded) {
  if (!encoded) {
    return std::nullopt;
  }
  return std::move(*encoded);
}

// Gives a list of one frame or an empty list, the form in which callers queue replies.
std::vector<SharedBytes> as_list(std::optional<SharedBytes> frame) {
  std::vector<SharedBytes> frames;
  if (frame) {
    frames.push_back(std::move(*frame));
  }
  return frames;
}

} // namespace

std::string_view service_pseudo_user_name(ServicePseudoUser service) noexcept {
  return enum_word(kServiceNames, service);
}

std::optional<ServicePseudoUser> service_pseudo_user_named(std::string_view target) noexcept {
  for (std::size_t index = 0; index < kServiceNames.size(); ++index) {
    // Case is ignored, so "nickserv" matches at index 1 and gives NickServ.
    if (encoding::ascii_iequals(target, kServiceNames[index])) {
      return static_cast<ServicePseudoUser>(index);
    }
  }
  return std::nullopt;
}

std::optional<ServicePseudoUser> service_pseudo_user_from_index(std::uint8_t index) noexcept {
  // Checked before the cast, so that 3 gives MsgServ and 4 gives none instead of an enum value
  // without a name.
  if (index >= kServiceNames.size()) {
    return std::nullopt;
  }
  return static_cast<ServicePseudoUser>(index);
}

NoticeFields NoticeFields::attribute_self_action(NoticeFields fields, std::string_view own_name) {
  if (own_name.empty() || fields.self_action != 1) {
    return fields;
  }
  if (encoding::unicode_lowercase(fields.actor) != encoding::unicode_lowercase(fields.target)) {
    return fields;
  }
  // With the flag cleared, a second call returns the fields unchanged, so the replacement happens
  // at most once.
  fields.self_action = 0;
  fields.actor.assign(own_name);
  return fields;
}

std::optional<SharedBytes> encode_sender_notice(std::size_t max_payload, const NoticeTarget& target,
                                                std::string_view text, bool utf8) {
  if (const auto* service = std::get_if<ServiceNoticeTarget>(&target)) {
    return frame_or_none(protocol::encode_private_message(
        service_pseudo_user_name(service->service), text, max_payload));
  }
  // The variant has two alternatives, so a target that is not a service is a channel. Only this
  // branch needs `utf8`, because the service names are ASCII.
  return encode_channel_server_notice(max_payload, std::get<ChannelNoticeTarget>(target).channel,
                                      text, utf8);
}

std::optional<SharedBytes> encode_channel_server_notice(std::size_t max_payload,
                                                        std::string_view channel,
                                                        std::string_view text, bool utf8) {
  // The channel name must reach the client unchanged, so it is never written lossily.
  const auto name = protocol::encode_session_bytes_strict(channel, utf8);
  if (!name) {
    return std::nullopt;
  }
  return frame_or_none(
      protocol::encode_public_message(name->view(), kChannelNoticeSender, text, max_payload));
}

std::optional<SharedBytes> encode_notice_frame(std::size_t max_payload,
                                               const std::optional<NoticeTarget>& target,
                                               std::string_view text, bool utf8) {
  // The conditional yields a pointer, which selects the other overload; it is used only during the
  // call, while `target` is alive.
  return encode_notice_frame(max_payload, target ? &*target : nullptr, text, utf8);
}

std::optional<SharedBytes> encode_notice_frame(std::size_t max_payload, const NoticeTarget* target,
                                               std::string_view text, bool utf8) {
  if (target != nullptr) {
    return encode_sender_notice(max_payload, *target, text, utf8);
  }
  return frame_or_none(protocol::encode_error_message(text, max_payload));
}

std::vector<SharedBytes> encode_routed_text_frames(std::size_t max_payload,
                                                   const NoticeTarget* target,
                                                   std::string_view text, bool utf8) {
  // Only the text is converted here. `utf8` is still passed on because a channel target's name is
  // converted separately.
  const auto bytes = protocol::encode_session_bytes_strict(text, utf8);
  if (!bytes) {
    return {};
  }
  return as_list(encode_notice_frame(max_payload, target, bytes->view(), utf8));
}

std::vector<SharedBytes> build_notice_frames(std::size_t max_payload, bool quiet,
                                             const std::optional<NoticeTarget>& target,
                                             std::string_view text, bool utf8) {
  // The quiet flag silences only notices without a target; a service or channel notice is still
  // built.
  if (!target && quiet) {
    return {};
  }
  return as_list(encode_notice_frame(max_payload, target, text, utf8));
}

std::vector<SharedBytes> encode_error_text_frame(std::size_t max_payload, std::string_view text,
                                                 bool utf8, bool enabled) {
  if (!enabled) {
    return {};
  }
  const auto bytes = protocol::encode_session_bytes_strict(text, utf8);
  if (!bytes) {
    return {};
  }
  return as_list(frame_or_none(protocol::encode_error_message(bytes->view(), max_payload)));
}

std::vector<SharedBytes>
build_variable_list_frames(const NoticeReplyContext& reply,
                           std::span<const std::pair<std::string, std::string>> variables) {
  std::vector<SharedBytes> frames;
  // One buffer serves all pairs; assign starts each line afresh, so the pair ("limit", "20")
  // becomes "limit = 20" whatever came before.
  std::string line;
  for (const auto& [name, value] : variables) {
    line.assign(name);
    line.append(" = ");
    line.append(value);
    const auto bytes = protocol::encode_session_bytes_strict(line, reply.utf8);
    if (!bytes) {
      continue;
    }
    // Yields at most one frame per line, and none for any line when the reply is quiet and has no
    // target.
    for (SharedBytes& frame : build_notice_frames(reply.max_payload, reply.quiet, reply.target,
                                                  bytes->view(), reply.utf8)) {
      frames.push_back(std::move(frame));
    }
  }
  return frames;
}

std::optional<SharedBytes> encode_fixed_text_frame(std::uint16_t message_type, ProtocolTextKey key,
                                                   ProtocolLanguage language,
                                                   std::size_t max_payload, bool utf8) {
  // Shared by both attempts below, so the installed and the built-in text are encoded and limited
  // alike.
  const auto frame_of = [&](std::string_view text) {
    return frame_or_none(protocol::encode_frame(
        message_type, protocol::encode_session_text(utf8, text), max_payload));
  };
  const ProtocolTextRef current = lookup_protocol_text(key, language);
  // A second attempt is made only if the text that failed was an installed one. If it was already
  // the built-in text, the empty result is returned at once.
  if (auto frame = frame_of(current.text()); frame || !current.is_override()) {
    return frame;
  }
  return frame_of(builtin_protocol_text(key, language));
}

} // namespace kestrum
