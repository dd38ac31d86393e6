#include "persistence/sealing/app_secret.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/openssl_owners.hpp"
#include "persistence/sqlite/account_rows.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

// A context set up for AES-256-GCM with a 12-byte nonce under `key`; none when OpenSSL
// refuses any step.
EvpCipherCtxPtr gcm_context(const unsigned char* key, const unsigned char* nonce, bool encrypt) {
  EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
  if (!context) {
    return nullptr;
  }
  // The cipher is chosen first, then the nonce length, then the key and nonce.
  auto init = [&](const EVP_CIPHER* type, const unsigned char* k, const unsigned char* n) {
    return encrypt ? EVP_EncryptInit_ex(context.get(), type, nullptr, k, n)
                   : EVP_DecryptInit_ex(context.get(), type, nullptr, k, n);
  };
  // Fetched once: the implicit fetch of EVP_aes_256_gcm() looks the algorithm up in the
  // provider tables on every call, which costs more than opening a short secret. Kept for
  // the life of the process.
  static EVP_CIPHER* const kAes256Gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (kAes256Gcm == nullptr || init(kAes256Gcm, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealNonceBytes),
                          nullptr) != 1 ||
      init(nullptr, key, nonce) != 1) {
    return nullptr;
  }
  return context;
}

// EVP takes int lengths: longer inputs go through in pieces.
constexpr std::size_t kUpdateChunk = std::size_t{1} << 30;

bool gcm_update(EVP_CIPHER_CTX* context, bool encrypt, const unsigned char* in, std::size_t size,
                unsigned char* out) {
  std::size_t done = 0;
  while (done < size) {
    const int piece = static_cast<int>(std::min(size - done, kUpdateChunk));
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(context, out + done, &written, in + done, piece)
                           : EVP_DecryptUpdate(context, out + done, &written, in + done, piece);
    // GCM is a stream mode: every byte comes out at once.
    if (ok != 1 || written != piece) {
      return false;
    }
    done += static_cast<std::size_t>(piece);
  }
  return true;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The secret row's value: none when there is no row. `source` is a connection or a
// lease (whose statement stays prepared).
template <class Source>
std::expected<std::optional<std::string>, AccountStoreError> read_secret(Source& source) {
  return find_first_row(source, "SELECT secret FROM application_secrets WHERE name = ?1",
                        read_blob_column, kApplicationSecretName);
}

// Finds the secret or creates it, under BEGIN IMMEDIATE so that a racing creator is
// waited for and its row is found.
std::expected<std::string, AccountStoreError> find_or_insert_secret(Connection& connection) {
  auto transaction = Transaction::immediate(connection);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  auto found = read_secret(connection);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  if (*found) {
    if (auto committed = transaction->commit(); !committed) {
      wipe_secret(**found);
      return std::unexpected(std::move(committed.error()));
    }
    return std::move(**found);
  }
  std::string secret(kApplicationSecretBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()),
                 static_cast<int>(secret.size())) != 1) {
    wipe_secret(secret);
    return std::unexpected(AccountStoreError::of(Kind::Encryption));
  }
  auto inserted = execute(connection,
                          "INSERT INTO application_secrets (name, secret, created_at) VALUES "
                          "(?1, ?2, unixepoch())",
                          kApplicationSecretName, as_blob(secret));
  if (!inserted) {
    wipe_secret(secret);
    return std::unexpected(std::move(inserted.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    wipe_secret(secret);
    return std::unexpected(std::move(committed.error()));
  }
  return secret;
}

} // namespace

// ---- ApplicationCipher -------------------------------------------------------------------

std::expected<ApplicationCipher, AccountStoreError>
ApplicationCipher::from_key(std::string_view key) {
  if (key.size() != kApplicationSecretBytes) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidStoredSecret));
  }
  ApplicationCipher cipher;
  std::memcpy(cipher.key_.data(), key.data(), key.size());
  // Proves once that OpenSSL takes the key, so that later failures are only those of
  // the operation itself.
  const std::array<unsigned char, kSealNonceBytes> nonce{};
  if (!gcm_context(cipher.key_.data(), nonce.data(), true)) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidStoredSecret));
  }
  return cipher;
}

ApplicationCipher::~ApplicationCipher() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

std::expected<ApplicationCipher, AccountStoreError>
get_or_create_application_secret(const Database& db) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  return get_or_create_application_secret(*connection);
}

std::expected<std::string, AccountStoreError>
seal_with_application_secret(const Database& db, std::string_view plaintext) {
  auto cipher = get_or_create_application_secret(db);
  if (!cipher) {
    return std::unexpected(std::move(cipher.error()));
  }
  return seal_secret(*cipher, plaintext);
}

namespace {

// Only the lookup runs through `source`: the creation happens once per installation.
template <class Source>
std::expected<ApplicationCipher, AccountStoreError> cipher_from(Source& source) {
  auto found = read_secret(source);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  // Each buffer holding the secret is wiped where it was read or made.
  if (*found) {
    auto cipher = ApplicationCipher::from_key(**found);
    wipe_secret(**found);
    return cipher;
  }
  auto created = find_or_insert_secret(connection_of(source));
  if (!created) {
    return std::unexpected(std::move(created.error()));
  }
  auto cipher = ApplicationCipher::from_key(*created);
  wipe_secret(*created);
  return cipher;
}

} // namespace

std::expected<ApplicationCipher, AccountStoreError>
get_or_create_application_secret(Connection& connection) {
  return cipher_from(connection);
}

std::expected<ApplicationCipher, AccountStoreError>
get_or_create_application_secret(ConnectionLease& lease) {
  return cipher_from(lease);
}

std::expected<std::string, AccountStoreError> seal_secret(const ApplicationCipher& cipher,
                                                          std::string_view plaintext) {
  std::string sealed(kSealOverheadBytes + plaintext.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (RAND_bytes(out, static_cast<int>(kSealNonceBytes)) != 1) {
    return std::unexpected(AccountStoreError::of(Kind::Encryption));
  }
  EvpCipherCtxPtr context = gcm_context(cipher.key_.data(), out, true);
  int final_written = 0;
  if (!context ||
      !gcm_update(context.get(), true, bytes_of(plaintext), plaintext.size(),
                  out + kSealNonceBytes) ||
      EVP_EncryptFinal_ex(context.get(), out + kSealNonceBytes + plaintext.size(),
                          &final_written) != 1 ||
      final_written != 0 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagBytes),
                          out + kSealNonceBytes + plaintext.size()) != 1) {
    wipe_secret(sealed);
    return std::unexpected(AccountStoreError::of(Kind::Encryption));
  }
  return sealed;
}

std::expected<SecretBytes, AccountStoreError> open_sealed_secret(const ApplicationCipher& cipher,
                                                                 std::string_view sealed) {
  if (sealed.size() < kSealOverheadBytes) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidCiphertext));
  }
  const std::size_t size = sealed.size() - kSealOverheadBytes;
  const unsigned char* nonce = bytes_of(sealed);
  const unsigned char* ciphertext = nonce + kSealNonceBytes;
  // The tag is handed to OpenSSL through a non-const pointer; it only reads it.
  std::array<unsigned char, kSealTagBytes> tag{};
  std::memcpy(tag.data(), ciphertext + size, kSealTagBytes);

  // Plaintext exists in `opened` before the tag is checked; SecretBytes wipes it on the
  // failure paths too.
  SecretBytes opened(size);
  auto* out = reinterpret_cast<unsigned char*>(opened.data());
  EvpCipherCtxPtr context = gcm_context(cipher.key_.data(), nonce, false);
  int final_written = 0;
  if (!context || !gcm_update(context.get(), false, ciphertext, size, out) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagBytes),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), out + size, &final_written) != 1 || final_written != 0) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidCiphertext));
  }
  return opened;
}

std::expected<std::string, AccountStoreError> console_link_credential(const ApplicationCipher& cipher) {
  constexpr std::string_view kLabel = "kestrum console link credential";
  constexpr std::size_t kLetters = 11;
  constexpr unsigned kEvenRange = 26 * 9; // bytes below it map to letters without bias
  std::string letters;
  std::array<unsigned char, EVP_MAX_MD_SIZE> block{};
  for (unsigned char round = 0; letters.size() < kLetters; ++round) {
    std::string message(kLabel);
    message.push_back(static_cast<char>(round));
    unsigned length = 0;
    if (HMAC(EVP_sha256(), cipher.key_.data(), static_cast<int>(cipher.key_.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), block.data(),
             &length) == nullptr) {
      OPENSSL_cleanse(block.data(), block.size());
      return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::Encryption));
    }
    for (unsigned k = 0; k < length && letters.size() < kLetters; ++k) {
      if (block[k] < kEvenRange) {
        letters.push_back(static_cast<char>('a' + block[k] % 26));
      }
    }
  }
  OPENSSL_cleanse(block.data(), block.size());
  letters.insert(7, 1, '_');
  return letters;
}

} // namespace kestrum
