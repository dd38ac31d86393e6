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

#include "admin/smtp_transport.hpp"
#include "persistence/account_store_error.hpp"
#include "persistence/app_secret.hpp"
#include "persistence/database.hpp"

namespace kestrum {

struct SmtpSettingsView {
  std::string host{};
  std::uint16_t port = 587;
  SmtpSecurity security = SmtpSecurity::Starttls;
  SmtpAuthMode auth_mode = SmtpAuthMode::UsernamePassword;
  std::string username{};
  bool password_configured = false;
  std::string sender_address{};

  friend bool operator==(const SmtpSettingsView&, const SmtpSettingsView&) = default;
};

// The stored settings; the defaults above when no row is stored.
[[nodiscard]] std::expected<SmtpSettingsView, AccountStoreError>
load_smtp_settings(const Database& db);

// The stored relay password, opened; none when no row or no password is stored.
[[nodiscard]] std::expected<std::optional<SecretBytes>, AccountStoreError>
load_smtp_password(const Database& db);

} // namespace kestrum
