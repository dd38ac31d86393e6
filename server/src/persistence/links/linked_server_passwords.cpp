/*
 * Seals the password once, before any write lock is taken, then writes that value to the whole
 * table in a single transaction.
 */
#include "persistence/links/linked_server_passwords.hpp"

#include <string>
#include <utility>

#include "persistence/database/write_transaction.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

std::expected<void, AccountStoreError> reset_all_linked_server_passwords(const Database& db,
                                                                         std::string_view password) {
  auto sealed = seal_with_application_secret(db, password);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  std::string sealed_value = std::move(*sealed);
  auto written = in_write_transaction(
      db, [&](Connection& connection) -> std::expected<void, AccountStoreError> {
        // With no WHERE clause, disabled rows change too, while remote_password_ciphertext keeps
        // its value.
        if (auto updated = execute(connection, "UPDATE linked_servers SET password_ciphertext = ?1",
                                   as_blob(sealed_value));
            !updated) {
          return store_failure(std::move(updated.error())); // the transaction rolls back
        }
        return {};
      });
  // The wipe waits until the transaction has ended, because the lambda reads this buffer by
  // reference.
  wipe_secret(sealed_value);
  return written;
}

} // namespace kestrum
