#pragma once

// Login-phase and account messages.
//
// Byte grammar (SP = one space byte 0x20, DQ = 0x22):
//
//   2     login      = *SP field *SP field *SP field *SP field *SP field extra
//                      (fields: nick, password, port, client info, link speed)
//         field      = DQ *(any byte but DQ) DQ  ; closing DQ ends the payload or is
//                                                 ; followed by SP
//                    / 1*(any byte but SP, DQ)
//         extra      = *byte                      ; unparsed; starts with SP if not empty
//         port       = 1*DIGIT (<= 65535, leading zeros allowed)
//         link speed = 1*DIGIT (<= 10)
//   0     login error: the text bytes
//   404   error message: the text bytes ("--", text, "--" for the dashed block)
//   701   change password: token [ SP ... ]            ; the first token is used
//   701   over a server link: prefix SP <701 payload>
//   8120  empty, or token SP token [ SP ... ]
//   8123, 8126, 8127, 8004: the payload is passed on whole
//   215   resume request: answered at once by an empty 217
//
// Decoded fields are views into the frame's payload (take frame.payload.slice_of(view)
// to keep one beyond the frame). Encoders return the frame's wire bytes (see
// encode_frame) under the connection's payload limit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

// --- Login (2) ------------------------------------------------------------------------

struct LoginRequest {
  std::string_view nick;        // field 1
  std::string_view password;    // field 2
  std::uint16_t port = 0;       // field 3, the client's data port
  std::string_view client_info; // field 4, the client software text
  std::uint8_t link_speed = 0;  // field 5, 0 to 10
  std::string_view extra;       // everything after field 5 (may be empty)

  friend bool operator==(const LoginRequest&, const LoginRequest&) = default;
};

// Why a login payload was refused. A struct with a `kind` plus the field number (1 to
// 5) for MissingField and BadQuoting, 0 otherwise. It has no display text of its own:
// the session driver ends the session as a malformed login; error_debug() serves logs
// and tests.
struct LoginDecodeError {
  enum class Kind : std::uint8_t {
    ContainsNul,      // a NUL byte anywhere in the payload (checked first)
    MissingField,     // the payload ends before field `field` starts
    BadQuoting,       // field `field` breaks a quote rule
    InvalidPort,      // field 3 is not 1*DIGIT <= 65535
    InvalidLinkSpeed, // field 5 is not 1*DIGIT <= 10
  };
  Kind kind = Kind::ContainsNul;
  std::uint8_t field = 0;

  friend bool operator==(const LoginDecodeError&, const LoginDecodeError&) = default;
};

// E.g. "MissingField(3)", "ContainsNul".
[[nodiscard]] std::string error_debug(const LoginDecodeError& error);

// NotThisType for a type other than 2; else the request or the first error met. All five
// fields are found before any number is checked, and the port is checked before the
// link speed.
[[nodiscard]] DecodeOutcome<LoginRequest, LoginDecodeError> decode_login(const Frame& frame);

// --- Error replies (0, 404) -----------------------------------------------------------

// A type-0 frame whose payload is `text`.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_login_error(std::string_view text, std::size_t max_payload);
// Type-404 frames with the payloads "--", each of `lines` in order, and "--", or the
// first encoding error.
[[nodiscard]] std::expected<std::vector<SharedBytes>, FrameCodecError>
encode_dashed_error_block(std::span<const std::string_view> lines, std::size_t max_payload);
// A bare (not encoded) type-404 frame sharing `payload`.
[[nodiscard]] Frame build_error_message_frame(SharedBytes payload);

// --- Change password (701) ------------------------------------------------------------

// The first token; Malformed when the payload has none.
[[nodiscard]] DecodeOutcome<std::string_view> decode_change_password(const Frame& frame);

struct LinkedChangePassword {
  std::string_view prefix;   // the originating word before the first space
  std::string_view password; // everything after that space, spaces and quotes included

  friend bool operator==(const LinkedChangePassword&, const LinkedChangePassword&) = default;
};
// A 701 relayed over a server link: none unless the type is 701, the payload holds a
// space, the prefix before it is not empty and something follows it. The relaying server
// sends its user's whole new password, so the rest is not tokenised.
[[nodiscard]] std::optional<LinkedChangePassword> decode_linked_change_password(const Frame& frame);

// --- Message 8120 ---------------------------------------------------------------------

struct GhostRequestPayload {
  enum class Form : std::uint8_t { Empty, Pair };
  Form form = Form::Empty;
  std::string_view first;  // token 0 (Pair only)
  std::string_view second; // token 1 (Pair only)

  friend bool operator==(const GhostRequestPayload&, const GhostRequestPayload&) = default;
};
// Empty for an empty payload, Pair of tokens 0 and 1 (further tokens are ignored), or
// Malformed with fewer than two tokens.
[[nodiscard]] DecodeOutcome<GhostRequestPayload> decode_ghost_request(const Frame& frame);
// An 8120 frame with an empty payload (fits every limit, so it cannot fail).
[[nodiscard]] SharedBytes encode_empty_ghost();

// --- Whole-payload messages (8123, 8126, 8127, 8004) -----------------------------------

// The whole payload for a frame of that type, none for another type.
[[nodiscard]] std::optional<std::string_view> decode_client_blocklist_request(const Frame& frame);
[[nodiscard]] std::optional<std::string_view>
decode_remote_config_variable_request(const Frame& frame);
[[nodiscard]] std::optional<std::string_view>
decode_remote_config_variable_all_request(const Frame& frame);
[[nodiscard]] std::optional<std::string_view> decode_link_server_quit(const Frame& frame);

// --- Resume (215 / 217) and plain frames ----------------------------------------------

// For a 215 frame, the empty 217 frame that answers it (nothing else is sent); none for
// other types. An empty frame fits every limit, so it cannot fail.
[[nodiscard]] std::optional<SharedBytes> answer_resume_request(const Frame& frame);

// A frame of `message_type` whose payload is a copy of `payload`.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_frame_of_type(std::uint16_t message_type, std::string_view payload, std::size_t max_payload);

} // namespace kestrum::protocol
