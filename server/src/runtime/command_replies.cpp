#include "runtime/command_replies.hpp"

#include <array>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "core/network_address.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/users/whois_reply.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using K = ProtocolTextKey;
using protocol::MessageType;
using protocol::wire;

constexpr std::array<CommandSyntax, 20> kCommandSyntaxes{{
    {wire(MessageType::ChannelBanAdd), 1, K::SYNTAX_BAN},
    {wire(MessageType::ChannelBanAddress), 1, K::SYNTAX_BANIP},
    {wire(MessageType::ChannelBanRemove), 1, K::SYNTAX_UNBAN},
    {wire(MessageType::ChannelOp), 1, K::SYNTAX_OP},
    {wire(MessageType::ChannelDeop), 1, K::SYNTAX_DEOP},
    {wire(MessageType::ChannelVoice), 1, K::SYNTAX_VOICE},
    {wire(MessageType::ChannelUnvoice), 1, K::SYNTAX_UNVOICE},
    {wire(MessageType::ChannelKick), 1, K::SYNTAX_KICK},
    {wire(MessageType::ChannelDrop), 1, K::SYNTAX_REMOVE},
    {wire(MessageType::ChannelInviteCommand), 1, K::SYNTAX_INVITE},
    {wire(MessageType::ShowServer), 1, K::SYNTAX_SHOWSERVER},
    {wire(MessageType::RegisterUser), 1, K::SYNTAX_A_REGISTER},
    {wire(MessageType::BanAdd), 1, K::SYNTAX_A_BAN},
    {wire(MessageType::BanRemove), 1, K::SYNTAX_A_UNBAN},
    {wire(MessageType::KillUser), 1, K::SYNTAX_A_KILL},
    {wire(MessageType::Unregister), 1, K::SYNTAX_A_UNREGISTER},
    {wire(MessageType::NukeUser), 1, K::SYNTAX_A_NUKE},
    {wire(MessageType::SetUserLevel), 2, K::SYNTAX_A_LEVEL},
    {wire(MessageType::Muzzle), 1, K::SYNTAX_A_MUZZLE},
    {wire(MessageType::Unmuzzle), 1, K::SYNTAX_A_UNMUZZLE},
}};

} // namespace

std::optional<CommandSyntax> command_syntax(std::uint16_t message_type) noexcept {
  for (const CommandSyntax& syntax : kCommandSyntaxes) {
    if (syntax.message_type == message_type) {
      return syntax;
    }
  }
  return std::nullopt;
}

std::size_t count_argument_words(std::string_view arguments) noexcept {
  std::size_t words = 0;
  bool in_word = false;
  for (const char byte : arguments) {
    if (byte == ' ') {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

std::optional<std::vector<protocol::SharedBytes>>
syntax_notice_frames(ProtocolLanguage language, std::size_t max_payload, std::uint16_t message_type,
                     std::string_view arguments, std::string_view channel, bool utf8) {
  const std::optional<CommandSyntax> syntax = command_syntax(message_type);
  if (!syntax || count_argument_words(arguments) >= syntax->words_needed) {
    return std::nullopt;
  }
  const std::string text =
      protocol::encode_session_text(utf8, lookup_protocol_text(syntax->text, language).text());
  std::vector<protocol::SharedBytes> frames;
  const NoticeTarget target = ChannelNoticeTarget{std::string(channel)};
  if (auto frame = encode_sender_notice(max_payload, target, text, utf8)) {
    frames.push_back(std::move(*frame));
  }
  return frames;
}

void deliver_own_frames(const SessionRegistry& registry, const SessionHandle& handle,
                        std::vector<protocol::SharedBytes> frames) {
  if (frames.empty()) {
    return;
  }
  const std::optional<SessionSnapshot> snapshot = registry.snapshot_by_session(handle);
  if (!snapshot) {
    return;
  }
  OutboxMessage message;
  message.frames = std::move(frames);
  const OutboxSendResult sent = try_send_within_byte_budget(snapshot->outbox, std::move(message));
  if (sent.status != OutboxSendStatus::Sent) {
    DiagnosticLine("KESTRUM_LOGIN_STATE_NOTICE_DEGRADED own-notice").emit();
  }
}

SessionLogContext log_context(const SessionRegistry& registry, const SessionHandle& handle) {
  const std::optional<SessionSnapshot> snapshot = registry.snapshot_by_session(handle);
  if (!snapshot) {
    return {};
  }
  return {snapshot->identity.name, ip_address_text(snapshot->address)};
}

std::optional<protocol::SharedBytes>
encode_who_was_reply_frame(std::size_t max_payload, std::string_view first_name,
                           std::uint64_t first_number, std::string_view second_name,
                           std::uint64_t second_number, std::string_view text, bool utf8,
                           const std::optional<NoticeTarget>& service) {
  auto first = protocol::encode_session_text_strict(utf8, first_name);
  auto second = protocol::encode_session_text_strict(utf8, second_name);
  auto body = protocol::encode_session_text_strict(utf8, text);
  if (!first || !second || !body) {
    return std::nullopt;
  }
  const protocol::Frame reply =
      protocol::encode_who_was_reply(*first, first_number, *second, second_number, *body);
  if (service) {
    return encode_sender_notice(max_payload, *service, reply.payload.view(), utf8);
  }
  auto frame = protocol::encode_frame(reply, max_payload);
  if (!frame) {
    return std::nullopt;
  }
  return std::move(*frame);
}

} // namespace kestrum
