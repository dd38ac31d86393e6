#include "protocol/links/linked_form.hpp"

namespace kestrum::protocol {

std::optional<LinkedSplit> split_origin_at_first_space(const Frame& frame) {
  const auto split = split_link_sender(frame.payload.view());
  if (!split) {
    return std::nullopt;
  }
  return LinkedSplit{split->sender,
                     Frame{frame.message_type, frame.payload.slice_of(split->rest)}};
}

std::optional<LinkedSplit> split_origin_token(const Frame& frame) {
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.empty()) {
    return std::nullopt;
  }
  const auto tail = payload_tail_after_tokens(payload, 1);
  if (!tail) {
    return std::nullopt;
  }
  return LinkedSplit{tokens[0].in(payload),
                     Frame{frame.message_type, frame.payload.slice_of(tail->in(payload))}};
}

} // namespace kestrum::protocol
