#include "mail/smtp_transport.hpp"

#include "core/email_address.hpp"
#include "core/text_trim.hpp"

namespace kestrum {

std::optional<SmtpSecurity> smtp_security_from_word(std::string_view word) noexcept {
  if (word == "none") {
    return SmtpSecurity::None;
  }
  if (word == "starttls") {
    return SmtpSecurity::Starttls;
  }
  if (word == "implicit-tls") {
    return SmtpSecurity::ImplicitTls;
  }
  return std::nullopt;
}

std::optional<SmtpAuthMode> smtp_auth_mode_from_word(std::string_view word) noexcept {
  if (word == "none") {
    return SmtpAuthMode::None;
  }
  if (word == "username-password") {
    return SmtpAuthMode::UsernamePassword;
  }
  return std::nullopt;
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
  settings.uses_tls = fields.security != SmtpSecurity::None;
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
  return MailEnvelope{std::move(*from), std::move(*to)};
}

} // namespace kestrum
