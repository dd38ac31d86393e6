/*
 * Turns error values into text in two parallel families of overloads: error_text gives a phrase
 * for people, error_debug gives the enumerator's name with any detail in parentheses. Each picks
 * its result by a switch on the kind, and errors that wrap another error pass the inner value to
 * the overload for its type. The two helpers at the top do the same split for the fields of a ban
 * line. A new enumerator needs a case in both families, or it falls through to the generic text
 * after the switch.
 */
#include "protocol/error_texts.hpp"

#include <fmt/format.h>

namespace kestrum::protocol {

namespace {

// The names are lower case because they are set into the middle of a phrase: Tries gives "has a
// tries that is not a number".
std::string_view field_name(VantrelBanField field) noexcept {
  switch (field) {
  case VantrelBanField::BannedAt:
    return "banned-at";
  case VantrelBanField::ExpiresAt:
    return "expires-at";
  case VantrelBanField::LastAttempt:
    return "last-attempt";
  case VantrelBanField::Tries:
    return "tries";
  }
  // Reached only by a value that matches no case; without it control would run off the end of a
  // non-void function, which is undefined behaviour.
  return "field";
}

std::string_view field_debug(VantrelBanField field) noexcept {
  switch (field) {
  case VantrelBanField::BannedAt:
    return "BannedAt";
  case VantrelBanField::ExpiresAt:
    return "ExpiresAt";
  case VantrelBanField::LastAttempt:
    return "LastAttempt";
  case VantrelBanField::Tries:
    return "Tries";
  }
  return "Unknown";
}

} // namespace

std::string error_text(const NoticeEncodeError& error) {
  switch (error.kind) {
  case NoticeEncodeError::Kind::InvalidServerName:
    return "configured server name must be nonempty and must not contain NUL, CR, or LF";
  case NoticeEncodeError::Kind::Frame:
    // The frame member is read only under this kind, and its text is passed on with nothing added
    // to show that it came from a frame.
    return error_text(error.frame);
  case NoticeEncodeError::Kind::Encoding:
    return std::string(encoding::error_text(error.encoding));
  }
  return "unknown notice encoding error";
}

std::string error_debug(const NoticeEncodeError& error) {
  switch (error.kind) {
  case NoticeEncodeError::Kind::InvalidServerName:
    return "InvalidServerName";
  case NoticeEncodeError::Kind::Frame:
    // Unlike the readable text, the debug form keeps the nesting visible by wrapping the inner
    // error's own debug form.
    return fmt::format("Frame({})", error_debug(error.frame));
  case NoticeEncodeError::Kind::Encoding:
    return fmt::format("Encoding({})", encoding::error_debug(error.encoding));
  }
  return "Unknown";
}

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

// The type alone carries the whole meaning, so the parameter is unnamed and both forms give the
// same word.
std::string_view error_text(ActorClosed) noexcept {
  return "ActorClosed";
}

std::string_view error_debug(ActorClosed) noexcept {
  return "ActorClosed";
}

std::string error_text(const VantrelBanLineError& error) {
  using Kind = VantrelBanLineError::Kind;
  switch (error.kind) {
  case Kind::LineFeedWithoutCarriageReturn:
    return "has a line feed without a carriage return";
  case Kind::StrayCarriageReturn:
    return "has a stray carriage return";
  case Kind::ContainsNul:
    return "has a NUL character";
  case Kind::InvalidCp932:
    return "is not valid CP932";
  case Kind::FieldCount:
    return fmt::format("has {} fields ({} to {} are read)", error.field_count,
                       VantrelBanLineError::kMinFields, VantrelBanLineError::kMaxFields);
  case Kind::NotANumber:
    return fmt::format("has a {} that is not a number", field_name(error.field));
  case Kind::TimeOutOfRange:
    return "has a time that cannot be stored";
  case Kind::BansEveryone:
    return "bans every name and every address";
  }
  return "is not readable";
}

std::string error_debug(const VantrelBanLineError& error) {
  using Kind = VantrelBanLineError::Kind;
  switch (error.kind) {
  case Kind::LineFeedWithoutCarriageReturn:
    return "LineFeedWithoutCarriageReturn";
  case Kind::StrayCarriageReturn:
    return "StrayCarriageReturn";
  case Kind::ContainsNul:
    return "ContainsNul";
  case Kind::InvalidCp932:
    return "InvalidCp932";
  case Kind::FieldCount:
    // Only the count found is kept here, without the accepted range: a count of 3 gives
    // "FieldCount(3)".
    return fmt::format("FieldCount({})", error.field_count);
  case Kind::NotANumber:
    return fmt::format("NotANumber({})", field_debug(error.field));
  case Kind::TimeOutOfRange:
    return "TimeOutOfRange";
  case Kind::BansEveryone:
    return "BansEveryone";
  }
  return "Unknown";
}

} // namespace kestrum::protocol
