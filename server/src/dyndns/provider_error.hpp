#pragma once

// SkerrowError: how a request of the dynamic DNS provider client failed, and the
// mapping of a failed request (no reply, or a reply with an error status) to it.
//
// Error body grammar (read_provider_error_code), JSON text:
//   body  = ws ( object / array ) ws
//   object: the member "error" exactly once, holding the code as a string; members of
//           other names are skipped whatever they hold
//   array:  exactly one element, the code as a string
//   code  = 1*40( %x61-7A / "_" )      ; lower-case ASCII letters and "_"
// Anything else gives no code, and the caller's default code stands.
//
// Pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// A struct with a `kind` plus the fields of the kinds that carry them.
struct SkerrowError {
  enum class Kind : std::uint8_t {
    Invalid,        // made by the provider client
    NotLinked,      // made by the provider client
    BadCredentials, // status 401
    Rejected,       // status 400, 409 or 422: `code`
    RateLimited,    // status 429: `retry_after`
    Unavailable,    // status 503: `code`, `retry_after`
    Unreachable,    // no reply at all
    Unexpected,     // any other status
    Storage,        // made by the provider client
  };

  Kind kind = Kind::Unexpected;
  std::string code;                        // Rejected, Unavailable
  std::optional<std::uint64_t> retry_after; // RateLimited, Unavailable (seconds)

  friend bool operator==(const SkerrowError&, const SkerrowError&) = default;
};

// An error of a kind without fields.
[[nodiscard]] inline SkerrowError skerrow_error(SkerrowError::Kind kind) { return SkerrowError{kind, {}, {}}; }

// The variant name with its fields in parentheses: `Rejected("bad_request")`,
// `RateLimited(Some(120))`, `Unavailable("maintenance", None)`, a bare `Storage`.
[[nodiscard]] std::string error_debug(const SkerrowError& error);

// The most body bytes the provider transport reads of one answer; a longer body is no
// answer at all.
inline constexpr std::size_t kProviderReplyBodyLimit = 16384;

// An answer of the provider as the transport gives it (provider_transport.hpp): the
// status, the body (at most kProviderReplyBodyLimit bytes) and the Retry-After wait.
struct ProviderReply {
  std::optional<std::uint64_t> retry_after; // its Retry-After, when it gave one
  std::uint16_t status = 0;
  std::string body;
};

// The error code of an error body, or none when the body does not qualify.
[[nodiscard]] std::optional<std::string> read_provider_error_code(std::string_view body);

// The provider error of a failed request (`reply` none: no reply was received):
//   none -> Unreachable; 400, 409, 422 -> Rejected with the body's code, else
//   "bad_request"; 401 -> BadCredentials; 429 -> RateLimited; 503 -> Unavailable with
//   the body's code, else "maintenance"; any other status -> Unexpected. The reply's
//   retry-after goes into RateLimited and Unavailable. Never fails.
[[nodiscard]] SkerrowError classify_provider_failure(const std::optional<ProviderReply>& reply);

} // namespace kestrum
