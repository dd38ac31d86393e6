#pragma once

// Which transport a client session runs over: plain TCP, TLS (upgraded before the login)
// or the encrypted stream (VQS1). Settled before the session starts and kept for its
// whole life; the session record carries it, so what is shown about a terminal can say
// that its traffic is encrypted.

#include <cstdint>

namespace kestrum {

enum class TransportKind : std::uint8_t { Plain, Tls, EncryptedStream };

[[nodiscard]] constexpr bool is_encrypted(TransportKind kind) noexcept {
  return kind != TransportKind::Plain;
}

} // namespace kestrum
