#pragma once

// The steps before the server talks to its SMTP relay (an SMTP test from the
// administration interface, or a password recovery mail): the stored SMTP settings
// (table `smtp_settings`) become the parameters of one outgoing connection, and the two
// addresses of a mail are checked. How the mail client uses the parameters: it connects
// to `host` and `port` within `timeout`; "starttls" demands a successful STARTTLS
// upgrade before anything else, "implicit-tls" speaks TLS from the first byte, and
// "none" neither; it logs in only when a user name is present and a password is at hand.
//
// Pure and thread-safe; the password itself never passes through here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/smtp_method.hpp"

namespace kestrum {

// The stored words: "none", "starttls", "implicit-tls" for SmtpSecurity, "none",
// "username-password" for SmtpAuthMode; none for any other word.
[[nodiscard]] std::optional<SmtpSecurity> smtp_security_from_word(std::string_view word) noexcept;
[[nodiscard]] std::optional<SmtpAuthMode> smtp_auth_mode_from_word(std::string_view word) noexcept;
// The stored word of a value; a number cast to the enum is stored as the default,
// "starttls" and "username-password".
[[nodiscard]] std::string_view smtp_security_word(SmtpSecurity security) noexcept;
[[nodiscard]] std::string_view smtp_auth_mode_word(SmtpAuthMode mode) noexcept;

// The configuration failures and address refusals of a mail, as the mail outcome names
// them. Callers that report "incomplete" treat all five alike.
enum class MailTransportError : std::uint8_t {
  HostMissing,      // the host is empty after trimming
  UsernameMissing,  // a login is required and the user name is empty after trimming
  PasswordMissing,  // a login is required and no password is at hand
  InvalidSender,    // parse_email_address refuses the sender
  InvalidRecipient, // parse_email_address refuses the recipient
};

[[nodiscard]] std::string_view error_debug(MailTransportError error) noexcept;

// The stored settings as the steps read them.
struct SmtpSettingsFields : SmtpRelay {
  bool password_available = false; // a password ciphertext is stored

  friend bool operator==(const SmtpSettingsFields&, const SmtpSettingsFields&) = default;
};

inline constexpr std::chrono::seconds kSmtpTimeout{30};

struct SmtpTransportSettings {
  std::string host;                    // trimmed, never empty
  std::optional<std::string> username; // trimmed, only with a login
  std::chrono::seconds timeout = kSmtpTimeout;
  std::uint16_t port = 0;
  SmtpSecurity transport_security = SmtpSecurity::None;

  friend bool operator==(const SmtpTransportSettings&, const SmtpTransportSettings&) = default;
};

// The connection parameters, checked in this order: the host trimmed of Unicode white
// space must not be empty (HostMissing, whatever else is set); with a login the trimmed
// user name must not be empty (UsernameMissing, even without a password), then a
// password must be at hand (PasswordMissing); without a login the stored user name is
// ignored.
[[nodiscard]] std::expected<SmtpTransportSettings, MailTransportError>
smtp_transport_settings(const SmtpSettingsFields& fields);

struct MailEnvelope {
  std::string sender;
  std::string recipient;

  friend bool operator==(const MailEnvelope&, const MailEnvelope&) = default;
};

// Both addresses as parse_email_address (core/email_address.hpp) accepts them; the
// sender is checked first, so two bad addresses give InvalidSender.
[[nodiscard]] std::expected<MailEnvelope, MailTransportError>
mail_envelope_addresses(std::string_view sender, std::string_view recipient);

} // namespace kestrum
