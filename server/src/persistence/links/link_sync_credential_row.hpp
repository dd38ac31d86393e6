#pragma once

// The sealed link credential of a registered account as the link-sync credential store
// reads it from `user_link_sync`: the sealed password (nonce first, as seal_secret
// writes it), how the password is encoded for links, and the credential's flag that user
// records carry. Plain data; the ciphertext is not secret, the opened password is.

#include <string>

namespace kestrum {

struct LinkSyncCredentialRow {
  std::string ciphertext;        // password_ciphertext
  bool rozuzudo_encoded = false; // credential_encoding = 'rozuzudo_encoded' (else 'raw')
  bool credential_flag = false;
};

} // namespace kestrum
