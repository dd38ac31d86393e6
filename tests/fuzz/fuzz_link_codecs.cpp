// Fuzzes the server-link codecs: the envelope decoders (8003, 8007, 8100, the routed
// 8015 notice), the 8003 route probe and the link user state decoder (8017), each fed
// every input under any message type and link payload limit.
//
// Input: byte 0 picks the type (0-5: 8003, 8007, 8100, 8017, 8015, 205; 6 and above:
// bytes 3 and 4 as a raw little-endian type), bytes 1 and 2 are max_len (little-endian),
// the rest is the payload. Checks:
//   - a decoder answers NotThisType exactly for another type, and TooLarge exactly when
//     the payload is longer than max_len;
//   - decoded views and inner payloads lie inside the payload;
//   - what a decoder accepts, its encoder writes back within max_len and it decodes to
//     the same record (byte for byte where the grammar has one form only);
//   - a decoded 8017 has a nick without spaces and a third figure that is not negative,
//     and encodes back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/links/link_envelope.hpp"
#include "protocol/links/link_user_state.hpp"
#include "protocol/frames/message_type.hpp"

namespace {

using namespace kestrum::protocol;

using kestrum::fuzz::check;
using kestrum::fuzz::inside;

template <typename T>
void check_gate(const LinkDecodeOutcome<T>& outcome, MessageType type, const Frame& frame,
                std::size_t max_len) {
  check(outcome.is_not_this_type() == !frame.is(type));
  if (outcome.is_not_this_type()) {
    return;
  }
  const bool too_large = frame.payload.size() > max_len;
  check(too_large == (outcome.is_malformed() && outcome.failure() == LinkDecodeFailure::TooLarge));
}

void check_routed(const Frame& frame, std::size_t max_len) {
  const auto outcome = decode_routed_frame(frame, max_len);
  check_gate(outcome, MessageType::LinkRoutedFrame, frame, max_len);
  const auto probed = probe_8003_route(frame, max_len);
  check(!probed || *probed >= 1);
  if (!outcome.is_parsed()) {
    return;
  }
  const RoutedFrame& routed = outcome.value();
  check(routed.route >= 1);
  check(inside(routed.inner.payload.view(), frame.payload.view()));
  check(routed.envelope.payload.data() == frame.payload.data());
  // The 8003 grammar has one form per record, so re-encoding gives the same bytes.
  const auto encoded = encode_link_message_8003(routed.route, routed.inner, max_len);
  check(encoded.has_value() && encoded->payload == frame.payload.view());
  check(routed.inner.payload.size() <=
        room_in_routed_frame(routed.inner.message_type, routed.route, max_len));
  // A real message type is never a probe.
  check(!probed);
}

void check_relayed(const Frame& frame, std::size_t max_len) {
  const auto outcome = decode_relayed_frame(frame, max_len);
  check_gate(outcome, MessageType::LinkRelayedFrame, frame, max_len);
  if (!outcome.is_parsed()) {
    return;
  }
  const RelayedFrame& relayed = outcome.value();
  check(relayed.first >= 1 && relayed.second >= 1);
  check(inside(relayed.inner.payload.view(), frame.payload.view()));
  // Leading zeros of the type are not written back, so the encoding is never longer.
  const auto encoded = encode_relayed_frame(relayed.first, relayed.second, relayed.inner, max_len);
  check(encoded.has_value() && encoded->payload.size() <= frame.payload.size());
  const auto again = decode_relayed_frame(*encoded, max_len);
  check(again.is_parsed());
  check(again.value().first == relayed.first && again.value().second == relayed.second);
  check(again.value().inner.message_type == relayed.inner.message_type);
  check(again.value().inner.payload == relayed.inner.payload.view());
}

void check_word(const Frame& frame, std::size_t max_len) {
  const auto outcome = decode_word_frame(frame, max_len);
  check_gate(outcome, MessageType::LinkWordFrame, frame, max_len);
  if (!outcome.is_parsed()) {
    return;
  }
  const WordFrame& word = outcome.value();
  check(!word.word.empty() && word.word.find(' ') == std::string_view::npos);
  check(inside(word.word, frame.payload.view()));
  check(inside(word.inner.payload.view(), frame.payload.view()));
  const auto encoded = encode_word_frame(word.word, word.inner, max_len);
  check(encoded.has_value() && encoded->payload.size() <= frame.payload.size());
  const auto again = decode_word_frame(*encoded, max_len);
  check(again.is_parsed() && again.value().word == word.word);
  check(again.value().inner.message_type == word.inner.message_type);
  check(again.value().inner.payload == word.inner.payload.view());
}

void check_notice(const Frame& frame, std::size_t max_len) {
  const auto outcome = decode_routed_link_notice(frame, max_len);
  check_gate(outcome, MessageType::LinkRoutedFrame, frame, max_len);
  if (!outcome.is_parsed()) {
    return;
  }
  const RoutedLinkNotice& notice = outcome.value();
  check(notice.code <= 22 && !notice.text.empty());
  check(inside(notice.text, frame.payload.view()));
  const auto encoded = encode_link_notice(notice.code, notice.text, max_len);
  check(encoded.has_value() && encoded->payload == notice.routed.inner.payload.view());
}

void check_user_state(const Frame& frame) {
  const auto decoded = decode_link_user_state(frame);
  if (!frame.is(MessageType::LinkUserState)) {
    check(!decoded);
    return;
  }
  (void)link_speed_from_word(frame.payload.view());
  if (!decoded) {
    return;
  }
  check(!decoded->nick.empty() && decoded->nick.find(' ') == std::string::npos);
  check(!decoded->third_figure || *decoded->third_figure >= 0);
  LinkUserState state;
  state.speed_class = decoded->speed_class;
  for (std::size_t i = 0; i < state.counters.size(); ++i) {
    state.counters[i] = decoded->counters[i].value_or(0);
  }
  const auto encoded = build_link_message_8017(decoded->nick, state, std::nullopt, LinkDialect::Vantrel);
  check(encoded.has_value());
  const auto again = decode_link_user_state(*encoded);
  check(again.has_value() && again->nick == decoded->nick &&
        again->speed_class == decoded->speed_class);
  for (std::size_t i = 0; i < state.counters.size(); ++i) {
    check(again->counters[i] == decoded->counters[i].value_or(0));
  }
}

constexpr MessageType kTypes[] = {
    MessageType::LinkRoutedFrame, MessageType::LinkRelayedFrame, MessageType::LinkWordFrame,
    MessageType::LinkUserState,   MessageType::LinkNotice,       MessageType::PrivateMessage,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  const std::size_t max_len = static_cast<std::size_t>(data[1] | data[2] << 8);
  std::size_t offset = 3;
  std::uint16_t type = 0;
  if (data[0] < std::size(kTypes)) {
    type = wire(kTypes[data[0]]);
  } else {
    if (size < 5) {
      return 0;
    }
    type = static_cast<std::uint16_t>(data[3] | data[4] << 8);
    offset = 5;
  }
  const std::string_view payload(reinterpret_cast<const char*>(data) + offset, size - offset);
  const Frame frame{type, SharedBytes::copy_of(payload)};

  check_routed(frame, max_len);
  check_relayed(frame, max_len);
  check_word(frame, max_len);
  check_notice(frame, max_len);
  check_user_state(frame);
  return 0;
}
