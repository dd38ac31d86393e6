#pragma once

// The secrets of the dynamic DNS link, sealed.
//
// Stored sealed values ("password" of the account, "pollToken" and "privateKey" of a
// pending registration) are the installation's sealed value (persistence/sealing/app_secret.hpp:
// nonce 12 | AES-256-GCM ciphertext | tag 16, empty associated data) written as padded
// standard Base64. Every failure here — no installation secret, a database failure,
// text that is not canonical Base64, fewer than 12 decoded bytes, a tag that does not
// verify (another installation's secret), a plaintext that is not UTF-8 text or not a
// 32-byte key — is SkerrowError Storage; the causes are not told apart and nothing is
// logged. These calls read the installation secret from the main database: they block.
//
// Opened values come back as SecretBytes or ProviderCredentials, which wipe themselves.
// The provider's sealed envelope of a registration is sealed_password.hpp.

#include <expected>
#include <string>
#include <string_view>

#include "dyndns/provider_error.hpp"
#include "dyndns/provider_requests.hpp"
#include "dyndns/skerrow_link_state.hpp"
#include "persistence/database/database.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {

// Seals `text` under the installation secret: padded Base64 of the sealed value.
[[nodiscard]] std::expected<std::string, SkerrowError> seal_provider_text(const Database& db,
                                                                          std::string_view text);

// The plain bytes of a stored sealed value.
[[nodiscard]] std::expected<SecretBytes, SkerrowError>
open_sealed_provider_bytes(const Database& db, std::string_view sealed);

// The account as credentials for one request: the stored e-mail address and the opened
// password, which must be UTF-8.
[[nodiscard]] std::expected<ProviderCredentials, SkerrowError>
unseal_provider_text(const Database& db, const skerrow::StoredAccount& account);

// A registration's sealed private key opened: exactly 32 bytes.
[[nodiscard]] std::expected<SecretBytes, SkerrowError>
open_sealed_private_key(const Database& db, std::string_view sealed);

} // namespace kestrum
