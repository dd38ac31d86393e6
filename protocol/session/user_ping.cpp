#include "protocol/session/user_ping.hpp"

#include <string>

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"

namespace kestrum::protocol {

DecodeOutcome<UserPing> decode_ping_message(const Frame& frame) {
  if (!frame.is(MessageType::UserPing) && !frame.is(MessageType::UserPong)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.empty()) {
    return Malformed{};
  }
  UserPing ping{tokens[0].in(payload), std::nullopt, frame.message_type};
  if (const auto tail = payload_tail_after_tokens(payload, 1)) {
    ping.rest = tail->in(payload);
  }
  return ping;
}

std::optional<Frame> encode_ping_message(std::uint16_t message_type, std::string_view target,
                                         std::optional<std::string_view> rest) {
  if (message_type != wire(MessageType::UserPing) && message_type != wire(MessageType::UserPong)) {
    return std::nullopt;
  }
  std::string payload;
  payload.reserve(target.size() + (rest ? rest->size() + 1 : 0));
  payload += target;
  if (rest) {
    payload += ' ';
    payload += *rest;
  }
  return Frame{message_type, SharedBytes::freeze(std::move(payload))};
}

std::optional<Frame> encode_pingall_request(std::string_view pinger, std::string_view channel,
                                            std::uint32_t sent_ms) {
  if (pinger.empty() || sent_ms == 0) {
    return std::nullopt;
  }
  constexpr std::string_view kPingAll = " pingall ";
  const fmt::format_int digits(sent_ms);
  std::string payload;
  payload.reserve(pinger.size() + kPingAll.size() + channel.size() + 1 + digits.size());
  payload += pinger;
  payload += kPingAll;
  payload += channel;
  payload += ' ';
  payload.append(digits.data(), digits.size());
  return Frame{wire(MessageType::UserPing), SharedBytes::freeze(std::move(payload))};
}

bool is_server_pong(const Frame& frame) noexcept {
  if (!frame.is(MessageType::UserPong)) {
    return false;
  }
  return encoding::ascii_iequals(frame.payload.view(), "server");
}

} // namespace kestrum::protocol
