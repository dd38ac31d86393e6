#pragma once

// The credential field of a link user record (link_user_record.hpp), from one of two
// sources:
//   - a registered account's sealed credential row: opened with the application
//     cipher, then written in its link form (encode_link_credential_text with the row's
//     encoding); the row gives the credential's flag;
//   - otherwise the user's plain credential in its link form (copied as it is for a
//     Console-level user, the legacy encoding for any other); the flag is clear.
// The opened password and every intermediate copy are overwritten with zeros before they
// are released; the result wipes itself. Pure and thread-safe (the cipher is).

#include <optional>
#include <string_view>

#include "links/frames/link_user_record.hpp"
#include "persistence/links/link_sync_credential_row.hpp"
#include "persistence/sealing/app_secret.hpp"

namespace kestrum {

// None for a user with neither source, a sealed row without a cipher or with a
// ciphertext shorter than its 12-byte nonce, and a row that does not open.
[[nodiscard]] std::optional<LinkCredentialText>
build_link_credential_text(std::optional<std::string_view> plain_credential, bool console_level,
                           const LinkSyncCredentialRow* sealed, const ApplicationCipher* cipher);

} // namespace kestrum
