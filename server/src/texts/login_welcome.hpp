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
// Further MOTD lines are framed one by one with encode_motd_line (strict encoding: a
// line that cannot be carried is dropped by the caller), and a channel without a MOTD
// of its own gets render_default_channel_motd.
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

#include "encoding/cp932.hpp"
#include "protocol/frame.hpp"
#include "protocol/shared_bytes.hpp"
#include "texts/protocol_text_catalogue.hpp"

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

// Why one further MOTD line cannot be framed. A struct: the kind, and the encoder's or
// the frame encoder's error.
//   Unencodable   the line has a character the session's encoding cannot carry
//   FrameRefused  the encoded line is longer than the maximum payload
struct MotdLineError {
  enum class Kind : std::uint8_t { Unencodable, FrameRefused };
  Kind kind = Kind::Unencodable;
  encoding::Cp932Error encoding = encoding::Cp932Error::UnrepresentableCp932; // Unencodable
  protocol::FrameCodecError frame;                                            // FrameRefused

  friend bool operator==(const MotdLineError&, const MotdLineError&) = default;
};

// The encoder's text, or the frame encoder's text.
[[nodiscard]] std::string error_text(const MotdLineError& error);
// `Unencodable(<encoder debug>)` or `FrameRefused(<frame error debug>)`.
[[nodiscard]] std::string error_debug(const MotdLineError& error);

// One further MOTD line (type 621), `text` encoded strictly for the session. The caller
// drops a line that gives an error.
[[nodiscard]] std::expected<protocol::SharedBytes, MotdLineError>
encode_motd_line(std::string_view text, bool utf8, std::size_t max_payload);

// The default message of the day of a channel: seven lines in `language` joined by LF
// (none after the last). The first five start with ";", the comment mark of MOTD text,
// so a client shows only the welcome line naming `channel_name` and the help hint.
[[nodiscard]] std::string render_default_channel_motd(ProtocolLanguage language,
                                                      std::string_view channel_name);

} // namespace kestrum
