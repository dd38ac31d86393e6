#pragma once

// Sealed texts of the administration HTTPS certificate service: the certificate chain
// and private key of every stored certificate are kept inside the service's settings
// document as sealed texts.
//
// A sealed text is the sealed value (persistence/sealing/app_secret.hpp) of the text's UTF-8
// bytes, written as standard Base64 with padding (encoding/base64.hpp): 4 * ceil((n +
// 28) / 3) characters for an n-byte text. Both forms share one cipher and one layout, so
// a decoded sealed text opens with open_sealed_secret and the reverse holds too.
//
// Every failure (no cipher, sealing failed, not canonical Base64, too short, tag
// mismatch, not UTF-8) is AdminHttpsError::Storage: the caller cannot tell the causes
// apart, and nothing is logged here. Each call obtains the cipher anew from the main
// database (get_or_create_application_secret, which creates the installation secret
// when there is none), so these functions block; run them on the blocking-work pool.

#include <expected>
#include <string>
#include <string_view>

#include "admin_https/admin_https_error.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sealing/app_secret.hpp"

namespace kestrum {

// The installation's cipher, as the certificate service obtains it.
[[nodiscard]] std::expected<ApplicationCipher, AdminHttpsError>
admin_https_cipher(const Database& db);

// The sealed text of `text`.
[[nodiscard]] std::expected<std::string, AdminHttpsError>
seal_text_to_base64(const Database& db, std::string_view text);

// The text a sealed text holds. A text that is not canonical Base64 fails before the
// cipher is obtained. The opened text is returned as SecretBytes (checked to be UTF-8),
// so it is wiped when released.
[[nodiscard]] std::expected<SecretBytes, AdminHttpsError>
open_base64_sealed_text(const Database& db, std::string_view sealed_text);

} // namespace kestrum
