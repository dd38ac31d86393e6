#include "persistence/accounts/password_reissue.hpp"

#include <optional>
#include <string>
#include <utility>

#include "encoding/utf8.hpp"
#include "persistence/accounts/account_row_operations.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

struct PendingReissue {
  std::string temporary_hash;
  std::int64_t expires_at = 0;
};

std::expected<std::optional<PendingReissue>, AccountStoreError>
load_pending_reissue(Connection& connection, std::string_view id_bytes) {
  auto statement = connection.prepare(
      "SELECT temporary_hash, expires_at FROM password_reissue_pending WHERE user_id = ?1");
  if (!statement) {
    return store_failure(std::move(statement.error()));
  }
  if (auto bound = statement->bind_all(as_blob(id_bytes)); !bound) {
    return store_failure(std::move(bound.error()));
  }
  auto found = statement->step();
  if (!found) {
    return store_failure(std::move(found.error()));
  }
  if (!*found) {
    return std::nullopt;
  }
  auto hash = statement->read_text(0);
  if (!hash) {
    return store_failure(std::move(hash.error()));
  }
  auto expires_at = statement->read_int64(1);
  if (!expires_at) {
    return store_failure(std::move(expires_at.error()));
  }
  return PendingReissue{std::move(*hash), *expires_at};
}

// The new credential of a redeemed account: its hash and its sealed link copy, made
// from the presented password.
struct NewCredential {
  std::string hash;
  std::string sealed;

  NewCredential() = default;
  NewCredential(const NewCredential&) = delete;
  NewCredential& operator=(const NewCredential&) = delete;
  ~NewCredential() { wipe_secret(sealed); }
};

// A pending reissue's temporary hash and whether the presented password matched it.
struct CheckedReissue {
  std::string temporary_hash;
  bool matched = false;
};

std::expected<void, AccountStoreError> make_credential(const ApplicationCipher& cipher,
                                                       std::string_view presented,
                                                       NewCredential& credential) {
  auto hash = hash_password(presented);
  if (!hash) {
    return std::unexpected(std::move(hash.error()));
  }
  credential.hash = std::move(*hash);
  auto sealed = seal_secret(cipher, presented);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  credential.sealed = std::move(*sealed);
  return {};
}

} // namespace

std::expected<ReissueRedemption, AccountStoreError>
redeem_password_reissue(const Database& db, const AccountId& id, std::string_view presented,
                        std::int64_t now) {
  auto clock = begin_auth_revision(db.auth_revision_clock());
  if (!clock) {
    return std::unexpected(std::move(clock.error()));
  }
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  const std::string id_bytes = account_id_bytes(id);
  // A redemption seals the password under the installation secret, and the first seal
  // of an installation creates that secret in a write transaction of its own, which
  // would wait for ours until the busy timeout. So the pending reissue is looked at once
  // before our transaction: when the password redeems it, the cipher is obtained
  // first. Logins that redeem nothing never touch the secret, and the look's
  // verification is reused when the row has not changed since.
  std::optional<CheckedReissue> checked;
  std::optional<ApplicationCipher> cipher;
  auto looked = load_pending_reissue(*connection, id_bytes);
  if (!looked) {
    return std::unexpected(std::move(looked.error()));
  }
  if (*looked && (*looked)->expires_at > now) {
    auto matched = verify_password_hash((*looked)->temporary_hash, presented);
    if (!matched) {
      return std::unexpected(std::move(matched.error()));
    }
    if (*matched) {
      auto made = get_or_create_application_secret(db);
      if (!made) {
        return std::unexpected(std::move(made.error()));
      }
      cipher.emplace(std::move(*made));
    }
    checked = CheckedReissue{std::move((*looked)->temporary_hash), *matched};
  }

  // Every early return below leaves through this scope, which rolls back.
  auto transaction = Transaction::immediate(*connection);
  if (!transaction) {
    return store_failure(std::move(transaction.error()));
  }
  auto pending = load_pending_reissue(*connection, id_bytes);
  if (!pending) {
    return std::unexpected(std::move(pending.error()));
  }
  if (!*pending) {
    return ReissueRedemption::NotPending;
  }
  const PendingReissue& reissue = **pending;

  if (reissue.expires_at <= now) {
    if (auto dropped =
            execute(*connection, "DELETE FROM password_reissue_pending WHERE user_id = ?1",
                    as_blob(id_bytes));
        !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    if (auto committed = transaction->commit(); !committed) {
      return store_failure(std::move(committed.error()));
    }
    return ReissueRedemption::Expired;
  }

  bool matched = false;
  if (checked && checked->temporary_hash == reissue.temporary_hash) {
    matched = checked->matched;
  } else {
    auto verified = verify_password_hash(reissue.temporary_hash, presented);
    if (!verified) {
      return std::unexpected(std::move(verified.error()));
    }
    matched = *verified;
  }
  if (!matched) {
    return ReissueRedemption::Mismatch; // the pending row stays until it expires
  }
  if (!cipher) {
    // The reissue was stored or replaced after the look above. The secret exists by now
    // unless this is the installation's first seal, which then fails after the busy
    // timeout and leaves the reissue pending for the next login.
    auto made = get_or_create_application_secret(db);
    if (!made) {
      return std::unexpected(std::move(made.error()));
    }
    cipher.emplace(std::move(*made));
  }
  NewCredential credential;
  if (auto made = make_credential(*cipher, presented, credential); !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (auto replaced = update_one_row(
          *connection,
          "UPDATE users SET password_hash = ?1, password_kind = 'normal', updated_at = "
          "unixepoch() WHERE id = ?2",
          Kind::AccountNotFound, credential.hash, as_blob(id_bytes));
      !replaced) {
    return std::unexpected(std::move(replaced.error()));
  }
  if (auto linked = update_link_sync_credential(*connection, id_bytes, credential.sealed,
                                                /*rozuzudo_encoded=*/false, "password-reissue");
      !linked) {
    return std::unexpected(std::move(linked.error()));
  }
  if (auto consumed =
          update_one_row(*connection, "DELETE FROM password_reissue_pending WHERE user_id = ?1",
                         Kind::InvalidSchema, as_blob(id_bytes));
      !consumed) {
    return std::unexpected(std::move(consumed.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return store_failure(std::move(committed.error()));
  }
  return ReissueRedemption::Redeemed;
}

namespace {

// Hashes and seals `password`, then stores it.
std::expected<void, AccountStoreError> hash_seal_and_store(const Database& db, const AccountId& id,
                                                           std::string_view password,
                                                           bool rozuzudo_encoded,
                                                           std::string_view last_set_by) {
  auto forms = hash_and_seal_password(db, password);
  if (!forms) {
    return std::unexpected(std::move(forms.error()));
  }
  auto stored =
      store_account_password(db, id, forms->hash, forms->sealed, rozuzudo_encoded, last_set_by);
  wipe_secret(forms->sealed);
  return stored;
}

} // namespace

std::expected<std::int64_t, AccountStoreError> expire_password_reissues(const Database& db,
                                                                        std::int64_t now) {
  return in_write_transaction(
      db, [&](Connection& connection) -> std::expected<std::int64_t, AccountStoreError> {
        return execute_counted(connection,
                               "DELETE FROM password_reissue_pending WHERE expires_at <= ?1", now);
      });
}

std::expected<void, AccountStoreError> set_account_password(const Database& db, const AccountId& id,
                                                            std::string_view password,
                                                            std::string_view last_set_by) {
  if (password.empty() || password.size() > 1024 || !encoding::is_printable_utf8(password)) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidPassword));
  }
  return hash_seal_and_store(db, id, password, false, last_set_by);
}

std::expected<void, AccountStoreError> reset_account_password_to_empty(const Database& db,
                                                                       const AccountId& id,
                                                                       std::string_view last_set_by) {
  const std::string legacy_empty = encode_legacy_password("");
  return hash_seal_and_store(db, id, legacy_empty, true, last_set_by);
}

std::expected<void, AccountStoreError> store_account_password(const Database& db,
                                                              const AccountId& id,
                                                              std::string_view password_hash,
                                                              std::string_view sealed,
                                                              bool rozuzudo_encoded,
                                                              std::string_view last_set_by) {
  if (last_set_by.empty() || !encoding::is_printable_utf8(last_set_by)) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidAccountInput));
  }
  return in_auth_write_transaction(
      db, [&](Connection& connection) -> std::expected<void, AccountStoreError> {
        const std::string id_bytes = account_id_bytes(id);
        auto present =
            query_int64(connection,
                        "SELECT 1 FROM users JOIN registration_presence ON "
                        "registration_presence.user_id = users.id WHERE users.id = ?1 AND "
                        "registration_presence.present = 1",
                        as_blob(id_bytes));
        if (!present) {
          if (is_no_rows(present.error())) {
            return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::AccountNotFound));
          }
          return std::unexpected(AccountStoreError(std::move(present.error())));
        }
        if (auto updated =
                update_one_row(connection,
                               "UPDATE users SET password_hash = ?1, password_kind = 'normal', "
                               "updated_at = unixepoch() WHERE id = ?2",
                               Kind::AccountNotFound, password_hash, as_blob(id_bytes));
            !updated) {
          return updated;
        }
        if (auto linked = update_link_sync_credential(connection, id_bytes, sealed,
                                                      rozuzudo_encoded, last_set_by);
            !linked) {
          return linked;
        }
        if (auto cancelled =
                execute(connection, "DELETE FROM password_reissue_pending WHERE user_id = ?1",
                        as_blob(id_bytes));
            !cancelled) {
          return std::unexpected(AccountStoreError(std::move(cancelled.error())));
        }
        return {};
      });
}

} // namespace kestrum
