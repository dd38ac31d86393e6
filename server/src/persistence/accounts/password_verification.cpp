#include "persistence/accounts/password_verification.hpp"

#include <optional>
#include <utility>

#include <openssl/crypto.h>

#include "core/diagnostic_line.hpp"
#include "encoding/cp932.hpp"
#include "encoding/utf8.hpp"
#include "persistence/accounts/account_row_operations.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/passwords/secret_bytes.hpp"
#include "persistence/sealing/app_secret.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

// The stored credential of the registered account, read on a connection that is closed
// again before any hash is computed.
std::expected<std::optional<StoredCredentialRow>, AccountStoreError>
read_credential(const Database& db, const AccountId& id) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  return load_stored_credential(*connection, account_id_bytes(id));
}

// Constant-time comparison: both sides are credentials.
bool sealed_credential_equals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Makes the pending hash of a legacy account from the credential its sealed copy was
// just found to hold. Written only while the hash is still pending and the sealed copy
// is still the one compared: a merge or a password change in between wins. A failure
// is logged and leaves the hash pending; the login it follows stands.
void complete_pending_hash(const Database& db, const AccountId& id, std::string_view sealed,
                           std::string_view legacy_form) {
  auto hash = hash_password(legacy_form);
  auto written = [&]() -> std::expected<void, AccountStoreError> {
    if (!hash) {
      return std::unexpected(std::move(hash.error()));
    }
    return in_auth_write_transaction(
        db, [&](Connection& connection) -> std::expected<void, AccountStoreError> {
          const std::string id_bytes = account_id_bytes(id);
          if (auto done = execute(connection,
                                  "UPDATE users SET password_hash = ?1 WHERE id = ?2 AND "
                                  "password_hash = ?3 AND EXISTS (SELECT 1 FROM user_link_sync "
                                  "WHERE user_id = ?2 AND password_ciphertext = ?4 AND "
                                  "credential_encoding = ?5)",
                                  *hash, as_blob(id_bytes), kPendingPasswordHash, as_blob(sealed),
                                  kRozuzudoCredentialEncoding);
              !done) {
            return store_failure(std::move(done.error()));
          }
          return {};
        });
  }();
  if (!written) {
    DiagnosticLine("KESTRUM_PASSWORD_REHASH_DEGRADED")
        .field("error", error_text(written.error()))
        .emit();
  }
}

std::expected<PasswordCheck, AccountStoreError> verify_legacy(const Database& db,
                                                              const AccountId& id,
                                                              const StoredCredentialRow& stored,
                                                              std::string_view presented) {
  std::string cp932 = cp932_password_form(presented);
  const WipeSecretOnExit wipe_cp932(cp932);
  std::string legacy = encode_legacy_password(cp932);
  const WipeSecretOnExit wipe_legacy(legacy);
  auto matched = stored_legacy_credential_is(db, stored, legacy);
  if (!matched) {
    return std::unexpected(std::move(matched.error()));
  }
  if (*matched) {
    if (password_hash_pending(stored.password_hash)) {
      complete_pending_hash(db, id, *stored.sealed, legacy);
    }
    return PasswordCheck::accepted(/*legacy_credential=*/true);
  }
  // A legacy account imported without a password is told apart from a plain mismatch.
  auto empty = stored_legacy_credential_is(db, stored, encode_legacy_password(""));
  if (!empty) {
    return std::unexpected(std::move(empty.error()));
  }
  return *empty ? PasswordCheck::empty_legacy_password() : PasswordCheck::rejected();
}

std::expected<PasswordCheck, AccountStoreError> verify_raw(const Database& db, const AccountId& id,
                                                           std::string_view stored_hash,
                                                           std::string_view presented) {
  std::string utf8 = utf8_password_form(presented);
  const WipeSecretOnExit wipe_utf8(utf8);
  auto matched = verify_password_hash(stored_hash, utf8);
  if (!matched) {
    return std::unexpected(std::move(matched.error()));
  }
  if (*matched) {
    return PasswordCheck::accepted(false);
  }
  std::string cp932 = cp932_password_form(presented);
  const WipeSecretOnExit wipe_cp932(cp932);
  if (cp932 == utf8) {
    return PasswordCheck::rejected(); // an ASCII password is tried once
  }
  matched = verify_password_hash(stored_hash, cp932);
  if (!matched) {
    return std::unexpected(std::move(matched.error()));
  }
  if (!*matched) {
    return PasswordCheck::rejected();
  }
  // The stored hash was made from CP932 bytes: replace it by one of the UTF-8 bytes so
  // both kinds of client match at the first attempt from now on.
  if (auto rehashed = rehash_password(db, id, stored_hash, utf8); !rehashed) {
    DiagnosticLine("KESTRUM_PASSWORD_REHASH_DEGRADED")
        .field("error", error_text(rehashed.error()))
        .emit();
  }
  return PasswordCheck::accepted(false);
}

} // namespace

std::string utf8_password_form(std::string_view presented) {
  if (encoding::is_valid_utf8(presented)) {
    return std::string(presented);
  }
  auto decoded = encoding::decode_cp932(presented);
  if (decoded) {
    return std::move(*decoded);
  }
  return std::string(presented);
}

std::string cp932_password_form(std::string_view presented) {
  // The strict encoder refuses bytes that are not UTF-8 as it refuses unmappable
  // characters, so both cases keep the bytes unchanged.
  auto encoded = encoding::encode_cp932(presented);
  if (encoded) {
    return std::move(*encoded);
  }
  return std::string(presented);
}

std::expected<PasswordCheck, AccountStoreError>
verify_registered_password(const Database& db, const AccountId& id, std::string_view presented) {
  auto stored = read_credential(db, id);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    return PasswordCheck::rejected();
  }
  const StoredCredentialRow& credential = **stored;
  bool rozuzudo_encoded = false;
  if (credential.credential_encoding == kRozuzudoCredentialEncoding) {
    rozuzudo_encoded = true;
  } else if (credential.credential_encoding != kRawCredentialEncoding) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  // A generated password is always a raw one.
  if (auto kind = validate_password_kind(credential.password_kind, rozuzudo_encoded); !kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (rozuzudo_encoded) {
    return verify_legacy(db, id, credential, presented);
  }
  return verify_raw(db, id, credential.password_hash, presented);
}

std::expected<bool, AccountStoreError> stored_legacy_credential_is(const Database& db,
                                                                  const StoredCredentialRow& stored,
                                                                  std::string_view legacy_form) {
  if (!password_hash_pending(stored.password_hash)) {
    return verify_password_hash(stored.password_hash, legacy_form);
  }
  if (!stored.sealed) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  auto cipher = get_or_create_application_secret(db);
  if (!cipher) {
    return std::unexpected(std::move(cipher.error()));
  }
  auto opened = open_sealed_secret(*cipher, *stored.sealed);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return sealed_credential_equals(opened->view(), legacy_form);
}

std::expected<HashedAndSealed, AccountStoreError> hash_and_seal_password(const Database& db,
                                                                      std::string_view password) {
  auto hash = hash_password(password);
  if (!hash) {
    return std::unexpected(std::move(hash.error()));
  }
  auto sealed = seal_with_application_secret(db, password);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  return HashedAndSealed{std::move(*hash), std::move(*sealed)};
}

std::expected<void, AccountStoreError> rehash_password(const Database& db, const AccountId& id,
                                                       std::string_view verified_hash,
                                                       std::string_view utf8_form) {
  // Hashing and sealing come before the clock and the write lock, which are then held
  // only for the two statements.
  auto forms = hash_and_seal_password(db, utf8_form);
  if (!forms) {
    return std::unexpected(std::move(forms.error()));
  }
  const std::string& new_hash = forms->hash;
  const std::string& sealed = forms->sealed;
  const WipeSecretOnExit wipe_sealed(forms->sealed);

  return in_auth_write_transaction(
      db, [&](Connection& connection) -> std::expected<void, AccountStoreError> {
        const std::string id_bytes = account_id_bytes(id);
        // Compare-and-set: a password changed since it was verified wins.
        auto replaced = execute_counted(
            connection, "UPDATE users SET password_hash = ?1 WHERE id = ?2 AND password_hash = ?3",
            new_hash, as_blob(id_bytes), verified_hash);
        if (!replaced) {
          return store_failure(std::move(replaced.error()));
        }
        if (*replaced == 1) {
          if (auto resealed =
                  execute(connection,
                          "UPDATE user_link_sync SET password_ciphertext = ?1 WHERE user_id "
                          "= ?2 AND credential_encoding = ?3",
                          as_blob(sealed), as_blob(id_bytes), kRawCredentialEncoding);
              !resealed) {
            return store_failure(std::move(resealed.error()));
          }
        }
        return {};
      });
}

} // namespace kestrum
