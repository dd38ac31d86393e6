#pragma once

// Digests that the test peers and fixtures compute on their own side of what the server
// checks or writes: a password link's answer to its challenge (MD5), an earlier server's
// stored passwords (MD5), file roots, certificate fingerprints and key schedules (SHA-256).

#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "e2e/hex_text.hpp"
#include "encoding/ascii_case.hpp"

namespace kestrum::e2e {

// The digest of `bytes` with the algorithm `kind` (EVP_md5(), EVP_sha256()), as raw bytes.
inline std::string digest_of(std::string_view bytes, const EVP_MD* kind) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, kind, nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// The 32 bytes of the SHA-256 digest of `bytes`.
inline std::string sha256(std::string_view bytes) { return digest_of(bytes, EVP_sha256()); }

// The same as 64 lower-case hex digits.
inline std::string sha256_hex_of(std::string_view bytes) { return hex_of(sha256(bytes)); }

// The MD5 digest of `text` as 32 hex digits, upper-case when `upper`.
inline std::string md5_hex_of(std::string_view text, bool upper) {
  std::string hex = hex_of(digest_of(text, EVP_md5()));
  if (upper) {
    for (char& c : hex) {
      c = encoding::ascii_upper(c);
    }
  }
  return hex;
}

// The upper-case form: a password-mode link's answer to a challenge.
inline std::string md5_upper_hex(std::string_view text) { return md5_hex_of(text, true); }

} // namespace kestrum::e2e
