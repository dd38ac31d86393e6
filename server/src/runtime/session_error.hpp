#pragma once

// SessionError: why a client connection or session ended (its close reason), as the
// connection intake and the session driver report it to the connection task.
//
// A struct with a `kind` (the 16-bit close code) and the two fields some kinds carry:
// `rejection` for Rejected (and, for WrongMessageType, `message_type`), and
// `registered_rejection` for RegisteredLoginRejected. Fields a kind does not use stay at
// their defaults, so equal reasons compare equal. Code 10 does not exist.
//
// error_debug() is the form diagnostic lines print: the variant name; `Rejected(` inner
// `)` where the inner WrongMessageType prints "WrongMessageType { message_type: N }";
// `RegisteredLoginRejected(` reason name `)`.

#include <cstdint>
#include <string>

namespace kestrum {

enum class ProtocolRejection : std::uint8_t {
  WrongMessageType = 0,
  MalformedLogin = 1,
  Framing = 2,
  SecondLogin = 3,
};

enum class RegisteredLoginRejection : std::uint8_t {
  InvalidLogin = 0,
  AccountNotFound = 1,
  AccountDisabled = 2,
  WrongPassword = 3,
  DuplicateUsername = 4,
  Infrastructure = 5,
  Encoding = 6,
};

struct SessionError {
  // The close code; Rejected is split by its inner value into codes 0 to 3.
  enum class Kind : std::uint16_t {
    Rejected = 0,
    PeerClosed = 4,
    Shutdown = 5,
    Backpressure = 6,
    GhostKill = 7,
    StatsPushFull = 8,
    LoginTimeout = 9,
    EventQueueClosed = 11,
    EventQueueFull = 12,
    AuthenticationChannelClosed = 13,
    RegisteredLoginRejected = 14,
    RegistryCleanupFailed = 15,
    ShareCleanupFailed = 16,
    Io = 17,
  };

  Kind kind = Kind::Io;
  ProtocolRejection rejection = ProtocolRejection::WrongMessageType; // Rejected
  std::uint16_t message_type = 0;                                    // WrongMessageType
  RegisteredLoginRejection registered_rejection = RegisteredLoginRejection::InvalidLogin;

  [[nodiscard]] static SessionError of(Kind kind) noexcept { return SessionError{kind}; }
  [[nodiscard]] static SessionError rejected(ProtocolRejection rejection) noexcept {
    return SessionError{Kind::Rejected, rejection};
  }
  [[nodiscard]] static SessionError wrong_message_type(std::uint16_t type) noexcept {
    return SessionError{Kind::Rejected, ProtocolRejection::WrongMessageType, type};
  }
  [[nodiscard]] static SessionError registered_login_rejected(RegisteredLoginRejection why) noexcept {
    return SessionError{Kind::RegisteredLoginRejected, {}, 0, why};
  }

  // The 16-bit close code (Rejected: 0 to 3 by its inner value).
  [[nodiscard]] std::uint16_t code() const noexcept;

  friend bool operator==(const SessionError&, const SessionError&) = default;
};

// The debug form above, e.g. "Rejected(WrongMessageType { message_type: 8000 })".
[[nodiscard]] std::string error_debug(const SessionError& error);
// The same text: a close reason has no separate display sentence.
[[nodiscard]] std::string error_text(const SessionError& error);

} // namespace kestrum
