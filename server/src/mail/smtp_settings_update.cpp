#include "mail/smtp_settings_update.hpp"

#include <optional>
#include <utility>

#include "core/email_address.hpp"
#include "core/text_trim.hpp"
#include "encoding/utf8.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kMaxHostBytes = 255;

std::unexpected<SmtpSettingsError> smtp_update_refusal(SmtpValidationIssue issue) {
  return std::unexpected(SmtpSettingsError{issue});
}

std::unexpected<SmtpSettingsError> smtp_update_failure(AccountStoreError error) {
  return std::unexpected(SmtpSettingsError{std::move(error)});
}

// A host goes into a URL and an EHLO exchange: controls, spaces and any other white
// space would change what the client sends.
bool host_characters_allowed(std::string_view host) noexcept {
  for (std::size_t pos = 0; pos < host.size();) {
    const encoding::Utf8Step step = encoding::read_utf8_step(host, pos);
    const char32_t c = step.code_point;
    if (step.valid && (encoding::is_control_code_point(c) || is_unicode_white_space(c))) {
      return false;
    }
    pos += step.length;
  }
  return true;
}

// The accepted sender, or the issue that refuses it.
std::expected<std::string, SmtpValidationIssue> accepted_sender(std::string_view sender) {
  if (trim_white_space(sender).empty()) {
    return std::unexpected(SmtpValidationIssue::SenderRequired);
  }
  auto parsed = parse_email_address(sender);
  if (!parsed) {
    return std::unexpected(SmtpValidationIssue::SenderInvalid);
  }
  return std::move(*parsed);
}

std::expected<void, AccountStoreError>
write_smtp_row(const Database& db, const SmtpSettingsUpdate& update, std::string_view host,
               std::string_view username, std::string_view sender,
               const std::optional<std::string>& sealed) {
  return in_write_transaction(
      db, [&](Connection& connection) -> std::expected<void, AccountStoreError> {
        auto upserted = execute(
            connection,
            "INSERT INTO smtp_settings (singleton, host, port, transport_security, auth_mode, "
            "username, password_ciphertext, sender_address) VALUES (1, ?1, ?2, ?3, ?4, ?5, NULL, "
            "?6) "
            "ON CONFLICT(singleton) DO UPDATE SET host = ?1, port = ?2, transport_security = ?3, "
            "auth_mode = ?4, username = ?5, sender_address = ?6",
            host, static_cast<std::int64_t>(update.port),
            smtp_security_word(update.security),
            smtp_auth_mode_word(update.auth_mode), username, sender);
        if (!upserted) {
          return std::unexpected(AccountStoreError(std::move(upserted.error())));
        }
        if (update.auth_mode == SmtpAuthMode::None) {
          auto cleared =
              execute(connection,
                      "UPDATE smtp_settings SET password_ciphertext = NULL WHERE singleton = 1");
          if (!cleared) {
            return std::unexpected(AccountStoreError(std::move(cleared.error())));
          }
        } else if (sealed) {
          auto stored = execute(
              connection, "UPDATE smtp_settings SET password_ciphertext = ?1 WHERE singleton = 1",
              as_blob(*sealed));
          if (!stored) {
            return std::unexpected(AccountStoreError(std::move(stored.error())));
          }
        }
        return {};
      });
}

} // namespace

std::string_view smtp_validation_text(SmtpValidationIssue issue) noexcept {
  switch (issue) {
  case SmtpValidationIssue::HostRequired:
    return "SMTP host is required";
  case SmtpValidationIssue::HostInvalid:
    return "SMTP host contains an invalid character";
  case SmtpValidationIssue::PortOutOfRange:
    return "SMTP port must be between 1 and 65535";
  case SmtpValidationIssue::UsernameRequired:
    return "SMTP username is required for username/password authentication";
  case SmtpValidationIssue::PasswordRequired:
    return "SMTP password is required for username/password authentication";
  case SmtpValidationIssue::SenderRequired:
    return "SMTP sender address is required";
  case SmtpValidationIssue::SenderInvalid:
    break;
  }
  return "SMTP sender address is invalid";
}

std::expected<SmtpSettingsView, SmtpSettingsError>
update_smtp_settings(const Database& db, const SmtpSettingsUpdate& update) {
  auto current = load_smtp_settings(db);
  if (!current) {
    return smtp_update_failure(std::move(current.error()));
  }
  const std::string_view host = trim_white_space(update.host);
  if (host.empty()) {
    return smtp_update_refusal(SmtpValidationIssue::HostRequired);
  }
  if (host.size() > kMaxHostBytes || !host_characters_allowed(host)) {
    return smtp_update_refusal(SmtpValidationIssue::HostInvalid);
  }
  if (update.port == 0) {
    return smtp_update_refusal(SmtpValidationIssue::PortOutOfRange);
  }
  const std::string_view username = trim_white_space(update.username);
  const bool password_given = !update.password.empty();
  if (update.auth_mode == SmtpAuthMode::UsernamePassword) {
    if (username.empty()) {
      return smtp_update_refusal(SmtpValidationIssue::UsernameRequired);
    }
    const SmtpSettingsFields& stored = current->relay;
    const bool host_moved = !stored.host.empty() && stored.host != host;
    if (!password_given && (!stored.password_available || host_moved)) {
      return smtp_update_refusal(SmtpValidationIssue::PasswordRequired);
    }
  }
  auto sender = accepted_sender(update.sender_address);
  if (!sender) {
    return smtp_update_refusal(sender.error());
  }

  std::optional<std::string> sealed;
  if (password_given) {
    auto bytes = seal_with_application_secret(db, update.password.view());
    if (!bytes) {
      return smtp_update_failure(std::move(bytes.error()));
    }
    sealed = std::move(*bytes);
  }
  if (auto written = write_smtp_row(db, update, host, username, *sender, sealed); !written) {
    return smtp_update_failure(std::move(written.error()));
  }
  auto stored = load_smtp_settings(db);
  if (!stored) {
    return smtp_update_failure(std::move(stored.error()));
  }
  return std::move(*stored);
}

} // namespace kestrum
