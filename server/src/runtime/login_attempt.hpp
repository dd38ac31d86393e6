#pragma once

// The login attempt record: what one login attempt looked like when the session handed it
// over (a fresh version-4 id, the wall-clock time, the peer, the client's software text and
// the settings text in force). The runtime records it; the session only builds it.
//
// The builder refuses a record whose settings text is empty, or whose settings or client
// text holds a control character (a code point below 32, or from 127 to 159). Texts are
// UTF-8. Pure; no I/O besides the system random source of the id.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace kestrum {

struct LoginAttemptRecord {
  std::array<std::uint8_t, 16> attempt_id{};
  std::chrono::system_clock::time_point at{};
  boost::asio::ip::tcp::endpoint peer;
  std::string client_text;
  std::string settings_text;
};

// Whether `text` (UTF-8) holds a code point below 32 or from 127 to 159.
[[nodiscard]] bool has_login_control_character(std::string_view text) noexcept;

// The record, or none when refused as above (or the random source failed).
[[nodiscard]] std::optional<LoginAttemptRecord>
build_login_attempt(const boost::asio::ip::tcp::endpoint& peer, std::string client_text,
                    std::string settings_text);

// The client's software text as the login keeps it: decoded under `utf8`, else under the
// other encoding; white space (Unicode) removed at both ends; cut to its first 32
// characters. None when neither encoding decodes it.
[[nodiscard]] std::optional<std::string> login_client_text(bool utf8, std::string_view bytes);

} // namespace kestrum
