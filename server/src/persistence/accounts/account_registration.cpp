#include "persistence/accounts/account_registration.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"
#include "persistence/accounts/account_row_operations.hpp"
#include "persistence/accounts/account_version.hpp"
#include "persistence/accounts/password_change.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

std::unexpected<AccountStoreError> registration_failure(AccountStoreError error) {
  return std::unexpected(std::move(error));
}

// Wipes the request's password and the sealed copy on every way out.
class RegistrationSecrets {
public:
  explicit RegistrationSecrets(std::string& password) noexcept : password_(password) {}
  RegistrationSecrets(const RegistrationSecrets&) = delete;
  RegistrationSecrets& operator=(const RegistrationSecrets&) = delete;
  ~RegistrationSecrets() {
    wipe_secret(password_);
    wipe_secret(sealed);
  }
  std::string sealed;

private:
  std::string& password_;
};

// A text the store takes as a name or an actor: not empty, no control character.
bool registration_text_usable(std::string_view text) noexcept {
  return !text.empty() && encoding::is_printable_utf8(text);
}

std::string_view encoding_word(bool rozuzudo_encoded) {
  return rozuzudo_encoded ? kRozuzudoCredentialEncoding : kRawCredentialEncoding;
}

std::string_view wallop_word(bool hidden) {
  return hidden ? "hidden" : "visible";
}

// What the registration writes besides the rows' keys.
struct RegistrationWrite {
  const RegisterAccountRequest& request;
  const std::string& key;
  const std::string& hash;
  const std::string& sealed;
  LinkSyncCounters counters;
};

std::expected<void, AccountStoreError> create_account_rows(Connection& connection,
                                                           const RegistrationWrite& write,
                                                           const std::string& id) {
  const RegisterAccountRequest& request = write.request;
  const LinkSyncCounters& c = write.counters;
  return insert_account_rows(
      connection,
      NewAccountRows{.user_id = id,
                     .username = request.username,
                     .username_key = write.key,
                     .password_hash = write.hash,
                     .level = static_cast<std::int64_t>(user_level_number(request.level)),
                     .created_by = request.created_by,
                     .wallop_preference = wallop_word(request.wallop.value_or(false)),
                     .sealed_password = write.sealed,
                     .credential_encoding = encoding_word(request.rozuzudo_encoded),
                     .counters = c,
                     .last_seen_at_least_now = true,
                     .link_created_by = request.created_by,
                     .last_set_by = request.last_set_by});
}

std::expected<void, AccountStoreError> write_wallop(Connection& connection,
                                                    const RegisterAccountRequest& request,
                                                    const std::string& id) {
  if (!request.wallop) {
    return {};
  }
  if (auto done = execute(connection,
                          "UPDATE user_state SET generic_wallop_preference = ?1 WHERE user_id = ?2",
                          wallop_word(*request.wallop), as_blob(id));
      !done) {
    return registration_failure(std::move(done.error()));
  }
  return {};
}

std::expected<void, AccountStoreError> rewrite_account_rows(Connection& connection,
                                                            const RegistrationWrite& write,
                                                            const std::string& id) {
  const RegisterAccountRequest& request = write.request;
  const LinkSyncCounters& c = write.counters;
  if (auto done = execute(connection,
                          "UPDATE users SET username = ?1, password_hash = ?2, level = ?3, "
                          "enabled = 1, updated_at = unixepoch() WHERE id = ?4",
                          request.username, write.hash,
                          static_cast<std::int64_t>(user_level_number(request.level)), as_blob(id));
      !done) {
    return registration_failure(std::move(done.error()));
  }
  if (auto done = execute(connection,
                          "UPDATE user_link_sync SET password_ciphertext = ?1, credential_encoding "
                          "= ?2, downloads = ?3, uploads = ?4, last_ipv4 = ?5, last_seen = ?6, "
                          "state_bits = ?7, last_set_by = ?8, " KESTRUM_NEXT_ACCOUNT_VERSION_SQL
                          " WHERE user_id = ?9",
                          as_blob(write.sealed), encoding_word(request.rozuzudo_encoded),
                          c.downloads, c.uploads, c.last_ipv4, c.last_seen, c.state_bits,
                          request.last_set_by, as_blob(id));
      !done) {
    return registration_failure(std::move(done.error()));
  }
  return write_wallop(connection, request, id);
}

std::expected<void, AccountStoreError> restore_account_rows(Connection& connection,
                                                            const RegistrationWrite& write,
                                                            const std::string& id) {
  const RegisterAccountRequest& request = write.request;
  const LinkSyncCounters& c = write.counters;
  if (auto reset = reset_account_for_reuse(connection, id, request.created_by, false); !reset) {
    return reset;
  }
  if (auto done = execute(connection,
                          "UPDATE users SET username = ?1, password_hash = ?2, level = ?3, "
                          "enabled = 1, created_at = unixepoch(), updated_at = unixepoch(), "
                          "created_by = ?4 WHERE id = ?5",
                          request.username, write.hash,
                          static_cast<std::int64_t>(user_level_number(request.level)),
                          request.created_by, as_blob(id));
      !done) {
    return registration_failure(std::move(done.error()));
  }
  if (auto done = execute(
          connection,
          "UPDATE user_link_sync SET password_ciphertext = ?1, credential_encoding = ?2, "
          "downloads = ?3, uploads = ?4, last_ipv4 = ?5, last_seen = MAX(?6, unixepoch()), "
          "state_bits = ?7, created = unixepoch(), created_by = ?8, last_set_by = ?9 WHERE "
          "user_id = ?10",
          as_blob(write.sealed), encoding_word(request.rozuzudo_encoded), c.downloads, c.uploads,
          c.last_ipv4, c.last_seen, c.state_bits, request.created_by, request.last_set_by,
          as_blob(id));
      !done) {
    return registration_failure(std::move(done.error()));
  }
  if (auto present = restore_registration_presence(connection, id); !present) {
    return present;
  }
  return write_wallop(connection, request, id);
}

} // namespace

std::expected<AccountId, AccountStoreError> register_account(const Database& db,
                                                             RegisterAccountRequest request) {
  RegistrationSecrets secrets(request.password);
  if (!registration_text_usable(request.username) ||
      !registration_text_usable(request.created_by)) {
    return registration_failure(AccountStoreError::of(Kind::InvalidAccountInput));
  }
  if (!password_bytes_storable(request.password)) {
    return registration_failure(AccountStoreError::of(Kind::InvalidPassword));
  }
  const std::string key = encoding::unicode_lowercase(request.username);
  auto forms = hash_and_seal_password(db, request.password);
  if (!forms) {
    return registration_failure(std::move(forms.error()));
  }
  secrets.sealed = std::move(forms->sealed);
  const std::optional<LinkSyncCounters> counters = stored_link_sync_counters(request);
  if (!counters) {
    return registration_failure(AccountStoreError::of(Kind::InvalidAccountInput));
  }

  auto clock = begin_auth_revision(db.auth_revision_clock());
  if (!clock) {
    return registration_failure(std::move(clock.error()));
  }
  auto immediate = begin_immediate_write(db);
  if (!immediate) {
    return registration_failure(std::move(immediate.error()));
  }
  // Leaving this scope without the commit rolls the transaction back.
  auto& [connection, transaction] = *immediate;
  auto stored = load_account_presence(*connection, key);
  if (!stored) {
    return registration_failure(std::move(stored.error()));
  }
  const RegistrationWrite write{request, key, forms->hash, secrets.sealed, *counters};

  std::string written_id;
  if (!*stored) {
    if (request.expected) {
      return registration_failure(AccountStoreError::of(Kind::AccountNotFound));
    }
    written_id = account_id_bytes(request.account_id);
    if (auto created = create_account_rows(*connection, write, written_id); !created) {
      return registration_failure(std::move(created.error()));
    }
  } else {
    const AccountPresenceRow& row = **stored;
    if (row.id.size() != 16 || !user_level_from_number(row.level)) {
      return registration_failure(AccountStoreError::of(Kind::InvalidStoredAccount));
    }
    written_id = row.id;
    if (row.present == 1) {
      if (auto kind = validate_password_kind(row.password_kind, request.rozuzudo_encoded); !kind) {
        return registration_failure(std::move(kind.error()));
      }
      const bool as_expected = request.expected &&
                               account_id_bytes(request.expected->id) == row.id &&
                               user_level_from_number(row.level) == request.expected->level;
      if (!as_expected) {
        return registration_failure(AccountStoreError::of(Kind::AccountNotFound));
      }
      if (auto rewritten = rewrite_account_rows(*connection, write, written_id); !rewritten) {
        return registration_failure(std::move(rewritten.error()));
      }
    } else {
      if (request.expected) {
        return registration_failure(AccountStoreError::of(Kind::AccountNotFound));
      }
      if (auto restored = restore_account_rows(*connection, write, written_id); !restored) {
        return registration_failure(std::move(restored.error()));
      }
    }
  }
  if (auto committed = transaction.commit(); !committed) {
    return registration_failure(std::move(committed.error()));
  }
  return *account_id_from_bytes(written_id);
}

} // namespace kestrum
