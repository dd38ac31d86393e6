/*
 * Picks the source of a user's credential and writes it in its link form, as secret bytes together
 * with the credential flag.
 */
#include "links/frames/link_credential_text.hpp"

#include <string>

#include "persistence/passwords/password_hash.hpp"

namespace kestrum {

std::optional<LinkCredentialText>
build_link_credential_text(std::optional<std::string_view> plain_credential, bool console_level,
                           const LinkSyncCredentialRow* sealed, const ApplicationCipher* cipher) {
  // A sealed row decides the outcome alone: if it cannot be opened the result is none, even when a
  // plain credential was passed as well.
  if (sealed) {
    if (!cipher || sealed->ciphertext.size() < kSealNonceBytes) {
      return std::nullopt;
    }
    auto opened = open_sealed_secret(*cipher, sealed->ciphertext);
    if (!opened) {
      return std::nullopt;
    }
    std::string link_form = encode_link_credential_text(opened->view(), sealed->rozuzudo_encoded);
    return LinkCredentialText{SecretBytes::take(link_form), sealed->credential_flag};
  }
  if (!plain_credential) {
    return std::nullopt;
  }
  std::string link_form = encode_link_credential_text(*plain_credential, console_level);
  return LinkCredentialText{SecretBytes::take(link_form), false};
}

} // namespace kestrum
