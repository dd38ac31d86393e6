#pragma once

// The queue-limit exchange: a client tells a downloader that its upload queue is full
// (619), and the server passes that on to the downloader (620).
//
// Byte grammar (SP = 0x20, DQ = 0x22; tokens as tokenize_payload reads them):
//   619 in  = first SP second [ SP third [ SP ... ] ]
//   619 over a server link = origin-token <619 payload>   ; split after token 0
//   619 out = first SP second                             ; both written unchanged
//   620 out = first SP DQ second DQ SP number SP last     ; number: signed 32-bit decimal
//
// Decoded fields are views into the frame's payload. The builders copy their fields
// byte for byte (a quote inside `second` is not escaped) and return a bare Frame; the
// caller encodes it under the receiving connection's limit.

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/links/linked_form.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct QueueLimitRequest {
  std::string_view first;                // token 0
  std::string_view second;               // token 1
  std::optional<std::string_view> third; // token 2, when there are three or more tokens
  std::string_view payload;              // the whole payload

  friend bool operator==(const QueueLimitRequest&, const QueueLimitRequest&) = default;
};

// NotThisType for another type; Malformed with fewer than two tokens.
[[nodiscard]] DecodeOutcome<QueueLimitRequest> decode_queue_limit(const Frame& frame);
// The link form: none for another type, a payload that does not split after token 0, or
// a rest that decode_queue_limit does not parse.
[[nodiscard]] std::optional<Linked<QueueLimitRequest>>
decode_linked_queue_limit(const Frame& frame);

// A 619 frame: first, one space, second.
[[nodiscard]] Frame encode_queue_limit(std::string_view first, std::string_view second);
// A 620 frame: first, a space, second between double quotes, a space, the number (with
// "-" when negative), a space, last. Callers without a value for `last` pass "0".
[[nodiscard]] Frame encode_queue_limit_reply(std::string_view first, std::string_view second,
                                             std::int32_t number, std::string_view last);

} // namespace kestrum::protocol
