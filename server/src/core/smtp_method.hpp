#pragma once

// How the server reaches its SMTP relay: the transport security of the connection and
// whether it logs in, and the relay record of both with the host, port and user name. The
// stored SMTP settings (mail/smtp_transport.hpp) and the administration's SMTP documents
// (documents/admin_api/account_documents.hpp) each tell the two choices by words of their
// own. Pure.

#include <cstdint>
#include <string>

namespace kestrum {

// None: plain text throughout; Starttls: a STARTTLS upgrade before anything else;
// ImplicitTls: TLS from the first byte.
enum class SmtpSecurity : std::uint8_t { None, Starttls, ImplicitTls };
enum class SmtpAuthMode : std::uint8_t { None, UsernamePassword };

// The relay: where it listens, how the connection is secured and who logs in.
struct SmtpRelay {
  std::string host{};
  std::uint16_t port = 0;
  SmtpSecurity security = SmtpSecurity::Starttls;
  SmtpAuthMode auth_mode = SmtpAuthMode::UsernamePassword;
  std::string username{};

  friend bool operator==(const SmtpRelay&, const SmtpRelay&) = default;
};

} // namespace kestrum
