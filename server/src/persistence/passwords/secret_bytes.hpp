#pragma once

// SecretBytes: owned bytes of a secret in the clear (an opened credential), and the
// wipe of a buffer that held one (at once, or when a scope ends). Overwriting goes through
// OPENSSL_cleanse, which the compiler cannot optimise away. Pure and thread-compatible.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kestrum {

// Owned secret bytes (an opened credential) that are overwritten with zeros when the
// value is destroyed or assigned over. Move-only; moving hands over the buffer itself,
// so no copy of the bytes is left behind. Take a copy through `view()` only where a
// caller must, and wipe that copy too (`wipe_secret`).
class SecretBytes {
public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  // Takes the bytes of `owned`: they are copied into the secret's own buffer and
  // `owned` is wiped and left empty, so no copy stays behind in it.
  [[nodiscard]] static SecretBytes take(std::string& owned);
  // A secret of its own holding a copy of `bytes` (another secret's view, say).
  [[nodiscard]] static SecretBytes copy_of(std::string_view bytes);
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  [[nodiscard]] std::string_view view() const noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return bytes_ ? bytes_->size() : 0; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  // Writable bytes; the size is fixed at construction.
  [[nodiscard]] char* data() noexcept { return bytes_ ? bytes_->data() : nullptr; }

private:
  std::unique_ptr<std::string> bytes_;
};

// Overwrites every byte of `bytes` with zeros (OPENSSL_cleanse: not optimised away).
void wipe_secret(std::string& bytes) noexcept;

// Wipes a buffer that held a secret (a presented password) when the scope ends, on every
// way out of it. The buffer must outlive the guard.
class WipeSecretOnExit {
public:
  explicit WipeSecretOnExit(std::string& bytes) noexcept : bytes_(bytes) {}
  WipeSecretOnExit(const WipeSecretOnExit&) = delete;
  WipeSecretOnExit& operator=(const WipeSecretOnExit&) = delete;
  ~WipeSecretOnExit() { wipe_secret(bytes_); }

private:
  std::string& bytes_;
};

} // namespace kestrum
