#pragma once

// Small error types of the server whose fixed English texts log lines and replies
// quote. Each is a plain value; error_text() is its display form and error_debug() its
// debug form (the variant name, with the wrapped value where there is one).
//
// Errors with fields are structs with a `kind` enum plus the fields of that kind.

#include <cstdint>
#include <string>
#include <string_view>

#include "encoding/cp932.hpp"
#include "protocol/frames/frame.hpp"

namespace kestrum::protocol {

// Encoding one server notice line (greeting, message of the day) in the session's
// text encoding failed. Display: InvalidServerName has its own text; Frame and
// Encoding display the wrapped error's text unchanged, with no prefix.
struct NoticeEncodeError {
  enum class Kind : std::uint8_t { InvalidServerName, Frame, Encoding };
  Kind kind = Kind::InvalidServerName;
  FrameCodecError frame{};                                            // Kind::Frame
  encoding::Cp932Error encoding = encoding::Cp932Error::InvalidCp932; // Kind::Encoding

  [[nodiscard]] static NoticeEncodeError invalid_server_name() noexcept { return {}; }
  [[nodiscard]] static NoticeEncodeError from(const FrameCodecError& error) noexcept {
    return {Kind::Frame, error, {}};
  }
  [[nodiscard]] static NoticeEncodeError from(encoding::Cp932Error error) noexcept {
    return {Kind::Encoding, {}, error};
  }

  friend bool operator==(const NoticeEncodeError&, const NoticeEncodeError&) = default;
};

[[nodiscard]] std::string error_text(const NoticeEncodeError& error);
// "InvalidServerName", "Frame(<frame debug form>)" or "Encoding(<variant name>)".
[[nodiscard]] std::string error_debug(const NoticeEncodeError& error);

// The login credential check could not run.
enum class LoginVerifierError : std::uint8_t {
  Storage,             // "login account storage failed"
  VerifierUnavailable, // "login password verifier is unavailable"
};

[[nodiscard]] std::string_view error_text(LoginVerifierError error) noexcept;
[[nodiscard]] std::string_view error_debug(LoginVerifierError error) noexcept;

// A worker whose request queue has closed. Both forms are "ActorClosed".
struct ActorClosed {
  friend bool operator==(ActorClosed, ActorClosed) = default;
};

[[nodiscard]] std::string_view error_text(ActorClosed error) noexcept;
[[nodiscard]] std::string_view error_debug(ActorClosed error) noexcept;

} // namespace kestrum::protocol
