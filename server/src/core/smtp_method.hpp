#pragma once

// How the server reaches its SMTP relay: the transport security of the connection and
// whether it logs in. The stored SMTP settings (mail/smtp_transport.hpp) and the
// administration's SMTP documents (documents/admin_api/account_documents.hpp) each tell
// them by words of their own. Pure.

#include <cstdint>

namespace kestrum {

// None: plain text throughout; Starttls: a STARTTLS upgrade before anything else;
// ImplicitTls: TLS from the first byte.
enum class SmtpSecurity : std::uint8_t { None, Starttls, ImplicitTls };
enum class SmtpAuthMode : std::uint8_t { None, UsernamePassword };

} // namespace kestrum
