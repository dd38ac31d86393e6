/*
 * Turns error values into text, and passes the errors wrapped in a NoticeEncodeError on to their
 * own error_text and error_debug overloads.
 */
#include "protocol/frames/error_texts.hpp"

#include <fmt/format.h>

namespace kestrum::protocol {

std::string error_text(const NoticeEncodeError& error) {
  switch (error.kind) {
  case NoticeEncodeError::Kind::InvalidServerName:
    return "configured server name must be nonempty and must not contain NUL, CR, or LF";
  case NoticeEncodeError::Kind::Frame:
    // Only the field that `kind` selects is read; the other one carries no information.
    return error_text(error.frame);
  case NoticeEncodeError::Kind::Encoding:
    return std::string(encoding::error_text(error.encoding));
  }
  // Reached only if `kind` holds a value that is no enumerator; without a default case, compilers
  // can warn about an enumerator left unhandled.
  return "unknown notice encoding error";
}

std::string error_debug(const NoticeEncodeError& error) {
  switch (error.kind) {
  case NoticeEncodeError::Kind::InvalidServerName:
    return "InvalidServerName";
  case NoticeEncodeError::Kind::Frame:
    // A wrapped decoder_failed() error gives "Frame(DecoderFailed)".
    return fmt::format("Frame({})", error_debug(error.frame));
  case NoticeEncodeError::Kind::Encoding:
    return fmt::format("Encoding({})", encoding::error_debug(error.encoding));
  }
  return "Unknown";
}

// The views returned point at string literals, so they stay valid for the whole run.
std::string_view error_text(LoginVerifierError error) noexcept {
  switch (error) {
  case LoginVerifierError::Storage:
    return "login account storage failed";
  case LoginVerifierError::VerifierUnavailable:
    return "login password verifier is unavailable";
  }
  return "unknown login verifier error";
}

std::string_view error_debug(LoginVerifierError error) noexcept {
  switch (error) {
  case LoginVerifierError::Storage:
    return "Storage";
  case LoginVerifierError::VerifierUnavailable:
    return "VerifierUnavailable";
  }
  return "Unknown";
}

std::string_view error_text(ActorClosed) noexcept {
  return "ActorClosed";
}

std::string_view error_debug(ActorClosed) noexcept {
  return "ActorClosed";
}

} // namespace kestrum::protocol
