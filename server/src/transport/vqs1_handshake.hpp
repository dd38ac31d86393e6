#pragma once

// The server side of the encrypted-stream handshake and its key schedule: an ephemeral
// X25519 agreement with one nonce from each side, authenticating neither side.
//
//   client hello = "VQS1" 'C' client_public:32 client_nonce:16      53 bytes
//   server hello = "VQS1" 'A' server_public:32 server_nonce:16      53 bytes
//
// The router has consumed "VQS1" 'C'; the handshake reads the remaining 48 bytes,
// answers with the server hello and hands the socket to a Vqs1Stream. Bytes the client
// sends after its hello stay on the socket and are read as stream frames.
//
// Key schedule (a client mirrors it):
//   shared = X25519(server_secret, client_public)      all zero: weak-key
//   salt   = SHA-256(client hello || server hello)
//   okm    = HKDF-SHA256(salt, shared, info = kVqs1InfoLabel, 72 bytes)
//   okm[0..32)  key of client-to-server frames    okm[64..68) their nonce prefix
//   okm[32..64) key of server-to-client frames    okm[68..72) their nonce prefix
// A client seals with okm[0..32) and prefix okm[64..68), opens with okm[32..64) and
// prefix okm[68..72).
//
// Secrets (the X25519 secret, the shared secret, the key material) live only in
// buffers that are wiped when they go out of scope, on every path, including a
// handshake abandoned by its caller.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "transport/vqs1_stream.hpp"

namespace kestrum {

inline constexpr std::size_t kVqs1HelloBytes = 53;
inline constexpr std::size_t kVqs1HelloPrefixBytes = 5; // "VQS1" and the role byte
inline constexpr std::size_t kVqs1PublicKeyBytes = 32;
inline constexpr std::size_t kVqs1SecretBytes = 32;
inline constexpr std::size_t kVqs1HelloNonceBytes = 16;
inline constexpr std::size_t kVqs1KeyMaterialBytes = 72;
inline constexpr std::string_view kVqs1Magic = "VQS1";
inline constexpr char kVqs1ClientRole = 'C';
inline constexpr char kVqs1ServerRole = 'A';

// The HKDF info label of the key schedule: fixed ASCII naming the protocol and the
// server role. A client must use these exact bytes.
inline constexpr std::string_view kVqs1InfoLabel = "VQS1-server-keys-v01";
static_assert(kVqs1InfoLabel.size() == 20);

// A handshake failure: a plain set of variants, the socket error kept beside `io`.
struct Vqs1HandshakeError {
  enum class Kind : std::uint8_t {
    Io,      // a socket error or an early end while reading or writing the hellos
    Random,  // the system random source failed
    WeakKey, // the X25519 shared secret is all zero bytes (a low-order client key)
  };
  Kind kind = Kind::Io;
  boost::system::error_code io; // Io only: the socket's error (eof: the peer ended early)
};

// "io", "random", "weak-key": the word of the failure line.
[[nodiscard]] std::string_view error_text(const Vqs1HandshakeError& error) noexcept;
// "Io", "Random", "WeakKey".
[[nodiscard]] std::string_view error_debug(const Vqs1HandshakeError& error) noexcept;

// The result of the key schedule: the server hello to send and both directions' ciphers,
// counters at 0.
struct Vqs1Keys {
  std::array<unsigned char, kVqs1HelloBytes> server_hello{};
  Vqs1Cipher open; // client-to-server
  Vqs1Cipher seal; // server-to-client
};

// The key schedule above, from the server's X25519 secret, the whole 53-byte client
// hello and the server nonce. Fails only with WeakKey. An OpenSSL failure with these
// fixed sizes is a broken invariant and throws.
[[nodiscard]] std::expected<Vqs1Keys, Vqs1HandshakeError>
derive_vqs1_keys(std::span<const unsigned char, kVqs1SecretBytes> secret,
                 std::span<const unsigned char, kVqs1HelloBytes> client_hello,
                 std::span<const unsigned char, kVqs1HelloNonceBytes> server_nonce);

// Runs the handshake on `socket` (the 5 prefix bytes already consumed): reads the 48
// remaining client hello bytes, draws the secret and then the server nonce, derives the
// keys and writes the server hello (nothing is written on a weak key). The socket moves
// in: on failure it is closed, on success it belongs to the stream. The caller bounds
// it in time and may abandon it at any wait.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<Vqs1Stream>, Vqs1HandshakeError>>
vqs1_server_handshake(boost::asio::ip::tcp::socket socket);

} // namespace kestrum
