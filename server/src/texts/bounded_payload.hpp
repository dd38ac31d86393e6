#pragma once

// Payloads fitted to a frame limit: a fixed prefix, a body and a fixed suffix joined as
//
//   prefix-bytes body-bytes[0 .. n) suffix-bytes      (length at most max_payload)
//
// where the prefix and suffix are encoded for the session (UTF-8 copy, else CP932 with
// "?" for characters CP932 cannot carry) on every use, and n is as many body bytes as fit.
// A body that is valid text in the session's encoding is cut only where a character
// ends; a body that is not (it came from outside and is not text in that encoding) is
// cut at exactly the room left.
//
// Pure functions; results are newly owned.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// The fixed texts around a body, kept by the caller next to its maximum payload (for
// example the "user is not online" reply, whose body is the user's name).
struct PayloadWrap {
  std::string prefix;
  std::string suffix;
};

// The joined payload, or nothing when the encoded prefix and suffix alone are longer
// than `max_payload` (callers then send nothing). A body that does not fit is shortened,
// never refused. `body` is already in the session's encoding.
[[nodiscard]] std::optional<std::string> compose_bounded_payload(const PayloadWrap& wrap,
                                                                 std::string_view body, bool utf8,
                                                                 std::size_t max_payload);

// As above, with `body` given as UTF-8 text and encoded for the session first (lossily).
[[nodiscard]] std::optional<std::string> compose_bounded_text_payload(const PayloadWrap& wrap,
                                                                      std::string_view body_text,
                                                                      bool utf8,
                                                                      std::size_t max_payload);

} // namespace kestrum
