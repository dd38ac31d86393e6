#pragma once

// The frames a client receives when its login is accepted, before the further lines of
// the message of the day:
//
//   type 3    "anon@" name_b                       the login acknowledgement
//   type 621  "\tversion: " server_version_string  the version line
//   type 621  "server: " name_a                    when the two names are equal
//             "server: " name_a " [" name_b "]"    otherwise
//
// Each payload is in the session's text encoding (UTF-8 when the flag is set, else
// CP932). The version line is encoded strictly; the other two never fail to encode: a
// character CP932 cannot carry becomes "?".
//
// Besides the greeting itself, this is the test of whether a server name can be used
// at all: the settings refuse a name for which these frames cannot be built.
//
// Pure functions; results are newly owned.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frame.hpp"
#include "protocol/shared_bytes.hpp"

namespace kestrum {

// Why the welcome frames cannot be built. A struct: the kind, and the frame encoder's
// error for FrameRefused.
//   InvalidName          a name is empty or holds NUL, CR or LF
//   VersionUnencodable   the version line has a character the encoding cannot carry
//   FrameRefused         a payload is longer than the maximum payload
struct LoginWelcomeError {
  enum class Kind : std::uint8_t { InvalidName, VersionUnencodable, FrameRefused };
  Kind kind = Kind::InvalidName;
  protocol::FrameCodecError frame; // FrameRefused

  friend bool operator==(const LoginWelcomeError&, const LoginWelcomeError&) = default;
};

// "invalid server name", "version line cannot be encoded", or the frame encoder's text.
[[nodiscard]] std::string error_text(const LoginWelcomeError& error);
// `InvalidName`, `VersionUnencodable`, `FrameRefused(<frame error debug>)`.
[[nodiscard]] std::string error_debug(const LoginWelcomeError& error);

// The encoded frames, in sending order, and an empty list the caller may fill with
// further frames.
struct LoginWelcomeFrames {
  protocol::SharedBytes acknowledgement;
  protocol::SharedBytes version_line;
  protocol::SharedBytes server_line;
  std::vector<protocol::SharedBytes> further;
};

// The three frames of the table above for `name_a` (the server name) and `name_b` (its
// second name; callers without one pass the server name again), each payload at most
// `max_payload` bytes (at most 65535). Either every frame or the first error.
[[nodiscard]] std::expected<LoginWelcomeFrames, LoginWelcomeError>
build_login_welcome_frames(std::string_view name_a, std::string_view name_b, bool utf8,
                           std::size_t max_payload);

// `text` in the session's encoding, each character CP932 cannot carry written as "?".
// Never fails.
[[nodiscard]] std::string welcome_line_payload(std::string_view text, bool utf8);

} // namespace kestrum
