#include "mail/smtp_settings.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "persistence/sqlite/column_reader.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

std::unexpected<AccountStoreError> smtp_store_failure(AccountStoreError error) {
  return std::unexpected(std::move(error));
}

// Runs `sql` on a connection of its own and hands its row, when there is one, to `read`
// (which gives the value or an error).
template <class Value, class Read>
std::expected<std::optional<Value>, AccountStoreError>
read_smtp_row(const Database& db, std::string_view sql, Read read) {
  auto connection = db.open_connection();
  if (!connection) {
    return smtp_store_failure(std::move(connection.error()));
  }
  auto statement = connection->prepare(sql);
  if (!statement) {
    return smtp_store_failure(std::move(statement.error()));
  }
  auto found = statement->step();
  if (!found) {
    return smtp_store_failure(std::move(found.error()));
  }
  if (!*found) {
    return std::nullopt;
  }
  std::expected<Value, AccountStoreError> value = read(*statement);
  if (!value) {
    return smtp_store_failure(std::move(value.error()));
  }
  return std::optional<Value>(std::move(*value));
}

std::expected<SmtpSettingsView, AccountStoreError> read_smtp_settings_row(const Statement& row) {
  ColumnReader reader(row);
  std::string host;
  std::int64_t port = 0;
  std::string security_word;
  std::string mode_word;
  std::string username;
  bool has_password = false;
  std::string sender;
  reader.columns(0, host, port, security_word, mode_word, username, has_password, sender);
  if (const std::optional<SqliteError>& failed = reader.error()) {
    return smtp_store_failure(*failed);
  }
  const std::optional<SmtpSecurity> security = smtp_security_from_word(security_word);
  const std::optional<SmtpAuthMode> mode = smtp_auth_mode_from_word(mode_word);
  if (!security || !mode || port < 0 || port > 65535) {
    return smtp_store_failure(AccountStoreError::of(AccountStoreError::Kind::InvalidStoredAccount));
  }
  return SmtpSettingsView{SmtpSettingsFields{{std::move(host), static_cast<std::uint16_t>(port),
                                              *security, *mode, std::move(username)},
                                             has_password},
                          std::move(sender)};
}

} // namespace

std::expected<SmtpSettingsView, AccountStoreError> load_smtp_settings(const Database& db) {
  auto stored = read_smtp_row<SmtpSettingsView>(
      db,
      "SELECT host, port, transport_security, auth_mode, username, password_ciphertext IS NOT "
      "NULL, sender_address FROM smtp_settings WHERE singleton = 1",
      read_smtp_settings_row);
  if (!stored) {
    return smtp_store_failure(std::move(stored.error()));
  }
  return stored->value_or(SmtpSettingsView{});
}

std::expected<std::optional<SecretBytes>, AccountStoreError> load_smtp_password(const Database& db) {
  auto sealed = read_smtp_row<std::optional<std::string>>(
      db, "SELECT password_ciphertext FROM smtp_settings WHERE singleton = 1",
      [](const Statement& row) -> std::expected<std::optional<std::string>, AccountStoreError> {
        auto bytes = row.read_optional_blob(0);
        if (!bytes) {
          return smtp_store_failure(std::move(bytes.error()));
        }
        return std::move(*bytes);
      });
  if (!sealed) {
    return smtp_store_failure(std::move(sealed.error()));
  }
  if (!*sealed || !**sealed) {
    return std::nullopt;
  }
  auto cipher = get_or_create_application_secret(db);
  if (!cipher) {
    return smtp_store_failure(std::move(cipher.error()));
  }
  auto opened = open_sealed_secret(*cipher, ***sealed);
  if (!opened) {
    return smtp_store_failure(std::move(opened.error()));
  }
  return std::optional<SecretBytes>(std::move(*opened));
}

} // namespace kestrum
