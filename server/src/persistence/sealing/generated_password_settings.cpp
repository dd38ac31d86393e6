#include "persistence/sealing/generated_password_settings.hpp"

#include <optional>
#include <utility>

#include <openssl/rand.h>

#include "persistence/database/write_transaction.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "persistence/sqlite/stored_integer.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

std::unexpected<AccountStoreError> generated_settings_failure(AccountStoreError error) {
  return std::unexpected(std::move(error));
}

} // namespace

std::expected<SecretBytes, AccountStoreError>
load_or_create_generated_password_secret(const Database& db) {
  auto cipher = get_or_create_application_secret(db);
  if (!cipher) {
    return generated_settings_failure(std::move(cipher.error()));
  }
  auto write = begin_immediate_write(db);
  if (!write) {
    return generated_settings_failure(std::move(write.error()));
  }
  // Leaving this scope without the commit rolls the transaction back.
  auto& [connection, transaction] = *write;
  auto select = connection->prepare(
      "SELECT secret_ciphertext FROM generated_password_settings WHERE singleton = 1");
  if (!select) {
    return generated_settings_failure(std::move(select.error()));
  }
  auto stepped = select->step();
  if (!stepped) {
    return generated_settings_failure(std::move(stepped.error()));
  }
  std::optional<SecretBytes> secret;
  if (*stepped) {
    auto sealed = select->read_blob(0);
    if (!sealed) {
      return generated_settings_failure(std::move(sealed.error()));
    }
    auto opened = open_sealed_secret(*cipher, *sealed);
    if (!opened) {
      return generated_settings_failure(std::move(opened.error()));
    }
    secret.emplace(std::move(*opened));
  } else {
    std::string fresh(kGeneratedPasswordSecretBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()),
                   static_cast<int>(fresh.size())) != 1) {
      wipe_secret(fresh);
      return generated_settings_failure(AccountStoreError::of(Kind::Encryption));
    }
    auto sealed = seal_secret(*cipher, fresh);
    wipe_secret(fresh);
    if (!sealed) {
      return generated_settings_failure(std::move(sealed.error()));
    }
    auto inserted = execute(*connection,
                            "INSERT INTO generated_password_settings (singleton, enabled, "
                            "mark_consented, secret_ciphertext, updated_at) VALUES (1, ?1, 0, ?2, "
                            "unixepoch())",
                            std::int64_t{1}, as_blob(*sealed));
    if (!inserted) {
      return generated_settings_failure(std::move(inserted.error()));
    }
    auto opened = open_sealed_secret(*cipher, *sealed);
    if (!opened) {
      return generated_settings_failure(std::move(opened.error()));
    }
    secret.emplace(std::move(*opened));
  }
  select->reset();
  if (auto committed = transaction.commit(); !committed) {
    return generated_settings_failure(std::move(committed.error()));
  }
  if (secret->view().size() != kGeneratedPasswordSecretBytes) {
    return generated_settings_failure(AccountStoreError::of(Kind::InvalidStoredSecret));
  }
  return std::move(*secret);
}

std::expected<void, AccountStoreError> replace_generated_password_secret(const Database& db,
                                                                         std::string_view secret) {
  if (secret.size() != kGeneratedPasswordSecretBytes) {
    return generated_settings_failure(AccountStoreError::of(Kind::InvalidStoredSecret));
  }
  if (auto existing = load_or_create_generated_password_secret(db); !existing) {
    return generated_settings_failure(std::move(existing.error()));
  }
  auto sealed = seal_with_application_secret(db, secret);
  if (!sealed) {
    return generated_settings_failure(std::move(sealed.error()));
  }
  auto connection = db.open_connection();
  if (!connection) {
    return generated_settings_failure(std::move(connection.error()));
  }
  if (auto updated = execute(*connection,
                             "UPDATE generated_password_settings SET secret_ciphertext = ?1, "
                             "updated_at = unixepoch() WHERE singleton = 1",
                             as_blob(*sealed));
      !updated) {
    return generated_settings_failure(std::move(updated.error()));
  }
  return {};
}

std::expected<bool, AccountStoreError> generated_password_settings_exist(const Database& db) {
  auto connection = db.open_connection();
  if (!connection) {
    return generated_settings_failure(std::move(connection.error()));
  }
  auto found =
      query_int64(*connection, "SELECT 1 FROM generated_password_settings WHERE singleton = 1");
  if (!found && !is_no_rows(found.error())) {
    return generated_settings_failure(std::move(found.error()));
  }
  return found.has_value();
}

std::expected<bool, AccountStoreError> read_generated_password_enabled(const Database& db) {
  auto connection = db.open_connection();
  if (!connection) {
    return generated_settings_failure(std::move(connection.error()));
  }
  auto enabled = query_int64(
      *connection, "SELECT enabled FROM generated_password_settings WHERE singleton = 1");
  if (!enabled) {
    if (is_no_rows(enabled.error())) {
      return true;
    }
    return generated_settings_failure(std::move(enabled.error()));
  }
  return *enabled != 0;
}

std::expected<void, AccountStoreError> set_generated_password_enabled(const Database& db,
                                                                      bool enabled) {
  if (auto existing = load_or_create_generated_password_secret(db); !existing) {
    return generated_settings_failure(std::move(existing.error()));
  }
  auto connection = db.open_connection();
  if (!connection) {
    return generated_settings_failure(std::move(connection.error()));
  }
  if (auto updated = execute(*connection,
                             "UPDATE generated_password_settings SET enabled = ?1, updated_at = "
                             "unixepoch() WHERE singleton = 1",
                             flag_column(enabled));
      !updated) {
    return generated_settings_failure(std::move(updated.error()));
  }
  return {};
}

} // namespace kestrum
