/*
 * Reads queue-limit requests, direct or behind an origin token, and builds the frames sent on.
 * Both decoders share decode_queue_limit, so the token rules are the same for a client and a
 * server link.
 */
#include "protocol/users/queue_limit.hpp"

#include <string>

#include <fmt/format.h>

namespace kestrum::protocol {

DecodeOutcome<QueueLimitRequest> decode_queue_limit(const Frame& frame) {
  if (!frame.is(MessageType::QueueLimit)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 2) {
    return Malformed{};
  }
  // The whole payload goes along, so tokens past the third are not lost to the consumer.
  QueueLimitRequest request{
      .first = tokens[0].in(payload),
      .second = tokens[1].in(payload),
      .third = std::nullopt,
      .payload = payload,
  };
  if (tokens.size() >= 3) {
    request.third = tokens[2].in(payload);
  }
  return request;
}

std::optional<Linked<QueueLimitRequest>> decode_linked_queue_limit(const Frame& frame) {
  if (!frame.is(MessageType::QueueLimit)) {
    return std::nullopt;
  }
  // The origin token comes off first, so in "s1 a b" the field `first` is "a", not "s1".
  return decode_linked(split_origin_token(frame), decode_queue_limit);
}

Frame encode_queue_limit(std::string_view first, std::string_view second) {
  return Frame{wire(MessageType::QueueLimit), SharedBytes::freeze(space_joined(first, second))};
}

Frame encode_queue_limit_reply(std::string_view first, std::string_view second, std::int32_t number,
                               std::string_view last) {
  const fmt::format_int digits(number);
  std::string payload;
  // The 5 covers three spaces and two quotes: a "b" -3 0 is 1 + 1 + 2 + 1 + 5 = 10 bytes.
  payload.reserve(first.size() + second.size() + digits.size() + last.size() + 5);
  payload += first;
  payload += " \"";
  payload += second;
  payload += "\" ";
  payload.append(digits.data(), digits.size());
  payload += ' ';
  payload += last;
  return Frame{wire(MessageType::QueueLimitReply), SharedBytes::freeze(std::move(payload))};
}

} // namespace kestrum::protocol
