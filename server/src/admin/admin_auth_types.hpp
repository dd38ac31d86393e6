#pragma once

// Who stands behind an admitted administration request, as the authentication
// middleware (admin_auth_middleware.hpp) hands it to the handlers in AdminRequest.
//
// Every /api/ route except the sign-in and the session query passes the middleware, so
// a handler behind it always finds an administrator; a handler that needs one still
// asks with authenticated_admin_from_request and answers admin_missing_administrator()
// (401, empty body) when there is none, which happens only on the exempt paths.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// SHA-256 of the stored password-hash text the session was opened under.
using CredentialFingerprint = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kLoopbackAdminActor = "loopback-admin";

struct AuthenticatedAdmin {
  // The stored user name of a signed-in administrator; none for the administrator's
  // own machine admitted without a session.
  std::optional<std::string> username;
  CredentialFingerprint fingerprint{};

  // The name audit events and settings record as the one who acted.
  [[nodiscard]] std::string_view actor() const noexcept {
    return username ? std::string_view(*username) : kLoopbackAdminActor;
  }

  friend bool operator==(const AuthenticatedAdmin&, const AuthenticatedAdmin&) = default;
};

// What an admission needs to be checked again later (event streams, the events
// socket); defined in admin_session_store.hpp.
class AuthLease;

} // namespace kestrum
