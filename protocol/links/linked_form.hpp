#pragma once

// Client commands relayed over a server link: the link carries the client's payload with
// the issuing user's name in front, and the link form of a decoder splits that name off
// and decodes the rest with the client decoder of the same type.
//
// Byte grammar of a relayed command:
//   by first space  = origin SP inner    ; origin: 1*(any byte but SP); inner may be empty
//   by token        = origin-token inner ; origin is token 0 as tokenize_payload reads it
//                                        ; (a quoted origin loses its quotes); inner is
//                                        ; payload_tail_after_tokens(payload, 1)
//
// Which of the two a message uses is part of that message's codec. The inner frame's
// payload is a slice of the outer payload (no copy), so the views a decoder returns from
// it stay valid for as long as the outer frame's bytes live. Pure and thread-safe.

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

// A decoded relayed command: the originating user's name (a view into the outer
// payload) and the client message decoded from the bytes after it.
template <typename T>
struct Linked {
  std::string_view origin;
  T message;

  friend bool operator==(const Linked&, const Linked&) = default;
};

// The originating name and the inner frame (same type, the rest of the payload).
struct LinkedSplit {
  std::string_view origin;
  Frame inner;
};

// Splits at the first space byte. None for an empty payload, a payload without a space
// or one whose first byte is a space (an empty origin).
[[nodiscard]] std::optional<LinkedSplit> split_origin_at_first_space(const Frame& frame);

// Splits after token 0. None for an empty payload, a payload without a token, or when
// nothing can be cut after token 0 (payload_tail_after_tokens gives none).
[[nodiscard]] std::optional<LinkedSplit> split_origin_token(const Frame& frame);

// Decodes the inner frame of `split` with the client decoder `decode` (a function of
// `const Frame&` returning DecodeOutcome<T, ...>). None when there was no split or the
// inner decode is anything but Parsed.
template <typename Decoder>
[[nodiscard]] auto decode_linked(const std::optional<LinkedSplit>& split, Decoder&& decode)
    -> std::optional<Linked<std::remove_cvref_t<decltype(decode(split->inner).value())>>> {
  if (!split) {
    return std::nullopt;
  }
  auto outcome = decode(split->inner);
  if (!outcome.is_parsed()) {
    return std::nullopt;
  }
  return Linked<std::remove_cvref_t<decltype(outcome.value())>>{split->origin,
                                                                std::move(outcome).value()};
}

} // namespace kestrum::protocol
