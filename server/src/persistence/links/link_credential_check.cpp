#include "persistence/links/link_credential_check.hpp"

#include <string>
#include <utility>

#include <openssl/crypto.h>

#include "encoding/unicode_case.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/column_reader.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

constexpr std::string_view kSelectLinkCredential =
    "SELECT users.id, user_link_sync.password_ciphertext, user_link_sync.credential_encoding\n"
    "         FROM users JOIN user_link_sync ON user_link_sync.user_id = users.id\n"
    "         JOIN registration_presence ON registration_presence.user_id = users.id\n"
    "         WHERE users.username_key = ?1 AND registration_presence.present = 1";

struct StoredLinkCredential {
  std::string id;
  std::optional<std::string> ciphertext;
  std::string encoding;
};

// Constant-time comparison: the presented bytes are a credential.
bool same_credential(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

std::expected<std::optional<AccountId>, AccountStoreError>
verify_link_credential(const Database& db, std::string_view user_name, std::string_view presented) {
  const std::string key = encoding::unicode_lowercase(user_name);
  std::optional<StoredLinkCredential> stored;
  {
    auto connection = db.open_connection();
    if (!connection) {
      return std::unexpected(std::move(connection.error()));
    }
    auto row = find_first_row(
        *connection, kSelectLinkCredential,
        [](const Statement& found) -> std::expected<StoredLinkCredential, AccountStoreError> {
          ColumnReader r(found);
          StoredLinkCredential read{r.blob(0), r.optional_blob(1), r.text(2)};
          return r.finish<StoredLinkCredential, AccountStoreError>(std::move(read));
        },
        key);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
      return std::optional<AccountId>();
    }
    stored = std::move(**row);
  }
  if (!stored->ciphertext) {
    return std::optional<AccountId>();
  }
  const bool rozuzudo = stored->encoding == kRozuzudoCredentialEncoding;
  if (!rozuzudo && stored->encoding != kRawCredentialEncoding) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  auto cipher = get_or_create_application_secret(db);
  if (!cipher) {
    return std::unexpected(std::move(cipher.error()));
  }
  auto opened = open_sealed_secret(*cipher, *stored->ciphertext);
  if (!opened) {
    return store_failure(Kind::InvalidCiphertext);
  }
  std::string link_form =
      encode_link_credential_text(opened->view(), /*exchanged as stored*/ rozuzudo);
  const bool matches = same_credential(link_form, presented);
  wipe_secret(link_form);
  if (!matches) {
    return std::optional<AccountId>();
  }
  const std::optional<AccountId> id = account_id_from_bytes(stored->id);
  if (!id) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  return id;
}

} // namespace kestrum
