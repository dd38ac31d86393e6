/*
 * Sets an account's password, or claims an account whose stored password is empty. The new hash
 * and sealed form are made before the write transaction opens, so that work does not hold the
 * write lock. The stored credential is then loaded, checked and compared inside the transaction,
 * so the decision and the write rest on the same row. The hash and the link-sync credential are
 * committed together or not at all.
 */
#include "persistence/accounts/password_change.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "encoding/ascii_case.hpp"
#include "persistence/accounts/account_row_operations.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

// Wipes a password buffer on every way out of its scope.
class WipedBytes {
public:
  explicit WipedBytes(std::string bytes) noexcept : bytes_(std::move(bytes)) {}
  // Deleting the copy operations also leaves the class without a move, so the buffer cannot leave
  // the scope that wipes it.
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { wipe_secret(bytes_); }
  [[nodiscard]] const std::string& get() const noexcept { return bytes_; }

private:
  std::string bytes_;
};

std::unexpected<AccountStoreError> change_failure(AccountStoreError error) {
  return std::unexpected(std::move(error));
}

// Whether the stored credential already is `utf8_form`, compared in the account's form.
std::expected<bool, AccountStoreError> stored_password_is(const Database& db,
                                                          const StoredCredentialRow& stored,
                                                          bool rozuzudo_encoded,
                                                          const std::string& utf8_form) {
  // A raw credential is checked against its hash. An encoded one is compared by putting the
  // candidate through the same two steps, first cp932 and then the legacy encoding; both
  // intermediate buffers hold password material and are wiped.
  if (!rozuzudo_encoded) {
    return verify_password_hash(stored.password_hash, utf8_form);
  }
  const WipedBytes cp932(cp932_password_form(utf8_form));
  const WipedBytes legacy(encode_legacy_password(cp932.get()));
  return stored_legacy_credential_is(db, stored, legacy.get());
}

} // namespace

// The limit counts bytes, not characters, so multi-byte text reaches it sooner. Exactly
// kLongestPassword bytes pass, and so does an empty password.
bool password_bytes_storable(std::string_view password) noexcept {
  return password.size() <= kLongestPassword && !encoding::has_ascii_control(password);
}

std::expected<bool, AccountStoreError> change_account_password(const Database& db,
                                                               const AccountId& id,
                                                               std::string_view password,
                                                               bool claim_empty) {
  if (!password_bytes_storable(password)) {
    return change_failure(AccountStoreError::of(Kind::InvalidPassword));
  }
  const WipedBytes utf8_form(utf8_password_form(password));
  auto forms = hash_and_seal_password(db, utf8_form.get());
  if (!forms) {
    return change_failure(std::move(forms.error()));
  }
  const std::string new_hash = std::move(forms->hash);
  const WipedBytes sealed_form(std::move(forms->sealed));

  // Begun before the write transaction and held in an earlier local, so it is destroyed only after
  // the transaction has ended. Keep this order on both ends.
  auto clock = begin_auth_revision(db.auth_revision_clock());
  if (!clock) {
    return change_failure(std::move(clock.error()));
  }
  auto immediate = begin_immediate_write(db);
  if (!immediate) {
    return change_failure(std::move(immediate.error()));
  }
  // Leaving this scope without the commit rolls the transaction back.
  auto& [connection, transaction] = *immediate;
  const std::string id_bytes = account_id_bytes(id);
  auto stored = load_stored_credential(*connection, id_bytes);
  if (!stored) {
    return change_failure(std::move(stored.error()));
  }
  if (!*stored) {
    return change_failure(AccountStoreError::of(Kind::AccountNotFound));
  }
  const StoredCredentialRow& credential = **stored;
  bool rozuzudo_encoded = false;
  if (credential.credential_encoding == kRozuzudoCredentialEncoding) {
    rozuzudo_encoded = true;
  } else if (credential.credential_encoding != kRawCredentialEncoding) {
    // An unknown encoding is an error rather than being read as raw, since the comparison below
    // would otherwise run in the wrong form.
    return change_failure(AccountStoreError::of(Kind::InvalidStoredAccount));
  }
  // Checked even though a write would replace the kind with 'normal': an inconsistent row is
  // reported, not silently overwritten.
  if (auto kind = validate_password_kind(credential.password_kind, rozuzudo_encoded); !kind) {
    return change_failure(std::move(kind.error()));
  }

  bool write = false;
  // A claim writes only over an encoded credential that matches the empty password. For a raw
  // credential the answer is false without a look at its hash, so such an account cannot be
  // claimed.
  if (claim_empty) {
    auto empty = rozuzudo_encoded
                     ? stored_legacy_credential_is(db, credential, encode_legacy_password(""))
                     : std::expected<bool, AccountStoreError>(false);
    if (!empty) {
      return change_failure(std::move(empty.error()));
    }
    write = *empty;
  } else {
    auto same = stored_password_is(db, credential, rozuzudo_encoded, utf8_form.get());
    if (!same) {
      return change_failure(std::move(same.error()));
    }
    // Setting the password the account already has writes nothing, so `updated_at` and the
    // link-sync row stay untouched.
    write = !*same;
  }
  if (write) {
    if (auto hashed = update_one_row(*connection,
                                     "UPDATE users SET password_hash = ?1, password_kind = "
                                     "'normal', updated_at = unixepoch() WHERE id = ?2",
                                     Kind::AccountNotFound, new_hash, as_blob(id_bytes));
        !hashed) {
      return change_failure(std::move(hashed.error()));
    }
    // Runs on the connection that holds the transaction, so a failure here also undoes the new
    // hash.
    if (auto linked = update_link_sync_credential(*connection, id_bytes, sealed_form.get(), false,
                                                  "password-reset", claim_empty);
        !linked) {
      return change_failure(std::move(linked.error()));
    }
  }
  if (auto committed = transaction.commit(); !committed) {
    return change_failure(std::move(committed.error()));
  }
  // True means nothing was written: the password was already the stored one or, for a claim, there
  // was no empty password to claim. A new password stored gives false.
  return !write;
}

} // namespace kestrum
