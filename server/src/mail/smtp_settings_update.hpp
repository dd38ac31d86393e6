#pragma once

// Replacing the stored SMTP relay settings (the one row of `smtp_settings`).
//
// The submitted values are checked in this order, the first failure answering:
//   HostRequired      the host is empty once trimmed of Unicode white space
//   HostInvalid       the trimmed host is longer than 255 bytes, or holds a character
//                     U+0000..U+0020, U+007F..U+009F or any other white space
//   PortOutOfRange    port 0
//   UsernameRequired  a login and a username empty once trimmed
//   PasswordRequired  a login, no new password, and either none stored or a stored host
//                     that differs from the new trimmed one (a relay moved to another
//                     host must not receive the old relay's password)
//   SenderRequired    the sender is empty once trimmed of white space
//   SenderInvalid     parse_email_address refuses the sender as submitted
// A new password is sealed under the installation secret before anything is written;
// without a login any stored password is dropped, even when one was submitted. The
// host and username are stored trimmed, the sender as parse_email_address returns it.
// One BEGIN IMMEDIATE transaction; a failure leaves the row as it was.
//
// Opens its own connections and blocks: run it on the blocking-work pool. The password
// is never logged.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "mail/smtp_settings.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {

struct SmtpSettingsUpdate : SmtpRelay {
  SecretBytes password; // empty: no new password
  std::string sender_address;
};

enum class SmtpValidationIssue : std::uint8_t {
  HostRequired,
  HostInvalid,
  PortOutOfRange,
  UsernameRequired,
  PasswordRequired,
  SenderRequired,
  SenderInvalid,
};

// "SMTP host is required", ...: the texts the administration shows.
[[nodiscard]] std::string_view smtp_validation_text(SmtpValidationIssue issue) noexcept;

// Invalid with its issue, or the store's failure.
using SmtpSettingsError = std::variant<SmtpValidationIssue, AccountStoreError>;

// The settings read back after the write.
[[nodiscard]] std::expected<SmtpSettingsView, SmtpSettingsError>
update_smtp_settings(const Database& db, const SmtpSettingsUpdate& update);

} // namespace kestrum
