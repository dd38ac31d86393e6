/*
 * Checks stored SMTP settings and mail addresses before a connection is made, and translates the
 * SMTP enums to and from their stored words. The two word tables serve both directions, so a word
 * that is written reads back as the same value. The two checking functions stop at the first
 * failure and return its MailTransportError, so nothing partly filled reaches the caller. They
 * keep no state and take no password, only the flag that one is available.
 */
#include "mail/smtp_transport.hpp"

#include <array>

#include "core/email_address.hpp"
#include "core/enum_words.hpp"
#include "core/text_trim.hpp"

namespace kestrum {

namespace {

// In the order of the values.
constexpr std::array<std::string_view, 3> kSecurityWords{"none", "starttls", "implicit-tls"};
constexpr std::array<std::string_view, 2> kAuthModeWords{"none", "username-password"};

} // namespace

std::optional<SmtpSecurity> smtp_security_from_word(std::string_view word) noexcept {
  return enum_of_word<SmtpSecurity>(kSecurityWords, word);
}

std::optional<SmtpAuthMode> smtp_auth_mode_from_word(std::string_view word) noexcept {
  return enum_of_word<SmtpAuthMode>(kAuthModeWords, word);
}

std::string_view smtp_security_word(SmtpSecurity security) noexcept {
  // Entry 1 is the fallback, so a number outside the enum is stored as "starttls" and not as
  // "none", which would turn encryption off.
  return enum_word(kSecurityWords, security, kSecurityWords[1]);
}

std::string_view smtp_auth_mode_word(SmtpAuthMode mode) noexcept {
  return enum_word(kAuthModeWords, mode, kAuthModeWords[1]);
}

std::string_view error_debug(MailTransportError error) noexcept {
  switch (error) {
  case MailTransportError::HostMissing:
    return "HostMissing";
  case MailTransportError::UsernameMissing:
    return "UsernameMissing";
  case MailTransportError::PasswordMissing:
    return "PasswordMissing";
  case MailTransportError::InvalidSender:
    return "InvalidSender";
  case MailTransportError::InvalidRecipient:
    return "InvalidRecipient";
  }
  // Reached only by a number cast to the enum.
  return "HostMissing";
}

std::expected<SmtpTransportSettings, MailTransportError>
smtp_transport_settings(const SmtpSettingsFields& fields) {
  const std::string_view host = trim_white_space(fields.host);
  if (host.empty()) {
    return std::unexpected(MailTransportError::HostMissing);
  }
  SmtpTransportSettings settings;
  settings.host = std::string(host);
  // Without a login the username stays unset even when one is stored, and a missing password is no
  // failure.
  if (fields.auth_mode == SmtpAuthMode::UsernamePassword) {
    const std::string_view username = trim_white_space(fields.username);
    if (username.empty()) {
      return std::unexpected(MailTransportError::UsernameMissing);
    }
    if (!fields.password_available) {
      return std::unexpected(MailTransportError::PasswordMissing);
    }
    settings.username = std::string(username);
  }
  settings.port = fields.port;
  settings.transport_security = fields.security;
  return settings;
}

std::expected<MailEnvelope, MailTransportError> mail_envelope_addresses(std::string_view sender,
                                                                        std::string_view recipient) {
  auto from = parse_email_address(sender);
  if (!from) {
    return std::unexpected(MailTransportError::InvalidSender);
  }
  auto to = parse_email_address(recipient);
  if (!to) {
    return std::unexpected(MailTransportError::InvalidRecipient);
  }
  // Moved only once both addresses have passed.
  return MailEnvelope{std::move(*from), std::move(*to)};
}

} // namespace kestrum
