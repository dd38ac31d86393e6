#pragma once

// The stored SMTP relay settings (the one row of `smtp_settings`) as the mail senders read
// them: the settings with a flag that says whether a relay password is stored, and the
// password itself, opened with the installation secret only when a mail needs it.
//
// Errors (AccountStoreError): Storage for a failed connection or read; InvalidStoredAccount
// for a stored security or login-mode word this server does not know, or a port outside
// 0 to 65535; the installation secret's errors, and InvalidCiphertext for a password that
// does not open. Each call opens its own connection and blocks: run it on the
// blocking-work pool. Thread-safe. The password is never logged.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mail/smtp_transport.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// The relay as the transport steps read it (smtp_transport.hpp; `password_available`
// says whether a password is stored) and the sender of outgoing mail.
struct SmtpSettingsView {
  SmtpSettingsFields relay{{.port = 587}};
  std::string sender_address{};

  friend bool operator==(const SmtpSettingsView&, const SmtpSettingsView&) = default;
};

// The stored settings; without a row, no host, port 587, STARTTLS, a login with neither
// user name nor password, and no sender.
[[nodiscard]] std::expected<SmtpSettingsView, AccountStoreError>
load_smtp_settings(const Database& db);

// The stored relay password, opened; none when no row or no password is stored.
[[nodiscard]] std::expected<std::optional<SecretBytes>, AccountStoreError>
load_smtp_password(const Database& db);

} // namespace kestrum
