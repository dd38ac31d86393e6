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

#include "protocol/frames/error_texts.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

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
// `max_payload` bytes (at most 65535). Either every frame or the first error:
// InvalidServerName when a name is empty or holds NUL, CR or LF, Encoding when the version
// line has a character the encoding cannot carry, Frame when a payload is longer than the
// maximum payload.
[[nodiscard]] std::expected<LoginWelcomeFrames, protocol::NoticeEncodeError>
build_login_welcome_frames(std::string_view name_a, std::string_view name_b, bool utf8,
                           std::size_t max_payload);

// `text` in the session's encoding, each character CP932 cannot carry written as "?".
// Never fails.
[[nodiscard]] std::string welcome_line_payload(std::string_view text, bool utf8);

// One further MOTD line (type 621), `text` encoded strictly for the session. The caller
// drops a line that gives an error: Encoding when the line has a character the session's
// encoding cannot carry, Frame when the encoded line is longer than the maximum payload.
[[nodiscard]] std::expected<protocol::SharedBytes, protocol::NoticeEncodeError>
encode_motd_line(std::string_view text, bool utf8, std::size_t max_payload);

// The default message of the day of a channel: seven lines in `language` joined by LF
// (none after the last). The first five start with ";", the comment mark of MOTD text,
// so a client shows only the welcome line naming `channel_name` and the help hint.
[[nodiscard]] std::string render_default_channel_motd(ProtocolLanguage language,
                                                      std::string_view channel_name);

} // namespace kestrum
