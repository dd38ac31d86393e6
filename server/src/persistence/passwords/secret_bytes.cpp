/*
 * Keeps secret bytes in a string reached through a unique_ptr, so a move passes only the pointer
 * and even a short string's characters are not copied.
 */
#include "persistence/passwords/secret_bytes.hpp"

#include <utility>

#include <openssl/crypto.h>

namespace kestrum {

SecretBytes::SecretBytes(std::size_t size) : bytes_(std::make_unique<std::string>(size, '\0')) {}

SecretBytes SecretBytes::take(std::string& owned) {
  SecretBytes secret;
  secret.bytes_ = std::make_unique<std::string>(owned);
  // Wiping must come before clear(), which sets the size to 0 and would leave wipe_secret nothing
  // to overwrite.
  wipe_secret(owned);
  owned.clear();
  return secret;
}

SecretBytes SecretBytes::copy_of(std::string_view bytes) {
  SecretBytes secret;
  secret.bytes_ = std::make_unique<std::string>(bytes);
  return secret;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this test, assigning a secret to itself would wipe its own bytes.
  if (this != &other) {
    if (bytes_) {
      wipe_secret(*bytes_);
    }
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  if (bytes_) {
    wipe_secret(*bytes_);
  }
}

std::string_view SecretBytes::view() const noexcept {
  return bytes_ ? std::string_view(*bytes_) : std::string_view();
}

void wipe_secret(std::string& bytes) noexcept {
  if (!bytes.empty()) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
}

} // namespace kestrum
