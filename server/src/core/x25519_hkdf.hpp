#pragma once

// X25519 key agreement (RFC 7748) and HKDF-SHA256 (RFC 5869), the two steps that every
// key schedule of the server shares: the encrypted framed transport derives its stream
// keys with them, and the dynamic DNS link opens the account password that the
// provider seals to the device key.
//
// Private keys are the 32 raw bytes of RFC 7748 (OpenSSL clamps the scalar). Secrets
// that pass through here are the caller's: nothing is kept, and the temporary key
// objects are freed by OpenSSL, which wipes them. Pure computation, thread-safe.

#include <array>
#include <cstddef>
#include <span>

namespace kestrum {

inline constexpr std::size_t kX25519KeyBytes = 32;
using X25519Key = std::array<unsigned char, kX25519KeyBytes>;

// The public key of `private_key`. Throws std::runtime_error when OpenSSL cannot build
// the key, which for 32 bytes is a broken library, not a bad input.
[[nodiscard]] X25519Key x25519_public_key(std::span<const unsigned char, kX25519KeyBytes> private_key);

// X25519(private_key, peer_public) into `shared`. False when the agreement gives no
// usable secret: an all-zero result, which a low-order peer key (such as 32 zero bytes)
// produces; `shared` is then all zeros. Throws std::runtime_error when OpenSSL cannot set
// the agreement up.
[[nodiscard]] bool x25519_agree(std::span<const unsigned char, kX25519KeyBytes> private_key,
                                std::span<const unsigned char, kX25519KeyBytes> peer_public,
                                std::span<unsigned char, kX25519KeyBytes> shared);

// HKDF-SHA256 extract-and-expand of `key` with `salt` (empty: 32 zero bytes, as RFC 5869
// says for no salt) and `info` into all of `out` (at most 8160 bytes). False when
// OpenSSL refuses; `out` must then be ignored.
[[nodiscard]] bool hkdf_sha256(std::span<const unsigned char> salt,
                               std::span<const unsigned char> key,
                               std::span<const unsigned char> info, std::span<unsigned char> out);

} // namespace kestrum
