/*
 * Runs the server's half of the key exchange: the coroutine reads the client's bytes, draws the
 * random inputs, calls the key derivation, sends the reply and turns the socket into a stream. The
 * derivation does no I/O and draws no randomness, so equal inputs give equal keys. It also builds
 * the server hello, because the salt hashes that message; the coroutine must send those exact
 * bytes or the client derives other keys. Expected failures come back as values, while a failing
 * hash or HKDF throws.
 */
#include "transport/vqs1_handshake.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <stdexcept>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/x25519_hkdf.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

static_assert(kVqs1KeyMaterialBytes < 255 * 32, "72 バイトは HKDF-SHA256 の上限（8160）より短い");
static_assert(kVqs1KeyBytes == 32, "AES-256 の鍵は 32 バイト");
static_assert(kVqs1HelloPrefixBytes + kVqs1PublicKeyBytes + kVqs1HelloNonceBytes ==
              kVqs1HelloBytes);

// The public key takes bytes 5 to 36 and the nonce bytes 37 to 52, in both hellos.
constexpr std::size_t kPublicKeyAt = kVqs1HelloPrefixBytes;
constexpr std::size_t kNonceAt = kPublicKeyAt + kVqs1PublicKeyBytes;

// Secret bytes overwritten with zeros when they go out of scope.
template <std::size_t N> struct WipedBytes {
  std::array<unsigned char, N> bytes{};
  WipedBytes() = default;
  // A copy would be a second place holding the secret, so copying is ruled out.
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  // A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not.
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

[[noreturn]] void library_failure(const char* what) {
  throw std::runtime_error(std::string("vqs1 key schedule: ") + what);
}

void write_hello(std::span<unsigned char, kVqs1HelloBytes> hello, char role) {
  std::copy(kVqs1Magic.begin(), kVqs1Magic.end(), hello.begin());
  hello[kVqs1Magic.size()] = static_cast<unsigned char>(role);
}

} // namespace

std::string_view error_text(const Vqs1HandshakeError& error) noexcept {
  switch (error.kind) {
  case Vqs1HandshakeError::Kind::Io:
    return "io";
  case Vqs1HandshakeError::Kind::Random:
    return "random";
  case Vqs1HandshakeError::Kind::WeakKey:
    return "weak-key";
  }
  return "io";
}

std::string_view error_debug(const Vqs1HandshakeError& error) noexcept {
  switch (error.kind) {
  case Vqs1HandshakeError::Kind::Io:
    return "Io";
  case Vqs1HandshakeError::Kind::Random:
    return "Random";
  case Vqs1HandshakeError::Kind::WeakKey:
    return "WeakKey";
  }
  return "Io";
}

std::expected<Vqs1Keys, Vqs1HandshakeError>
derive_vqs1_keys(std::span<const unsigned char, kVqs1SecretBytes> secret,
                 std::span<const unsigned char, kVqs1HelloBytes> client_hello,
                 std::span<const unsigned char, kVqs1HelloNonceBytes> server_nonce) {
  WipedBytes<kVqs1SecretBytes> shared;
  if (!x25519_agree(secret, client_hello.subspan<kPublicKeyAt, kVqs1PublicKeyBytes>(),
                    shared.bytes)) {
    return std::unexpected(Vqs1HandshakeError{Vqs1HandshakeError::Kind::WeakKey, {}});
  }

  // Transcript: the client hello, then the server hello.
  std::array<unsigned char, 2 * kVqs1HelloBytes> transcript{};
  std::copy(client_hello.begin(), client_hello.end(), transcript.begin());
  // A view of the transcript's second half, so filling in the hello also fills the hash input.
  const std::span<unsigned char, kVqs1HelloBytes> server_hello(transcript.data() + kVqs1HelloBytes,
                                                              kVqs1HelloBytes);
  write_hello(server_hello, kVqs1ServerRole);
  const X25519Key own_public = x25519_public_key(secret);
  std::copy(own_public.begin(), own_public.end(), server_hello.begin() + kPublicKeyAt);
  std::copy(server_nonce.begin(), server_nonce.end(), server_hello.begin() + kNonceAt);

  std::array<unsigned char, 32> salt{};
  unsigned int salt_length = 0;
  // Covers all 106 bytes, so a change to either hello in transit leaves the two sides with
  // different salts and keys.
  if (EVP_Digest(transcript.data(), transcript.size(), salt.data(), &salt_length, EVP_sha256(),
                 nullptr) != 1 ||
      salt_length != salt.size()) {
    library_failure("sha-256");
  }
  WipedBytes<kVqs1KeyMaterialBytes> okm;
  if (!hkdf_sha256(salt, shared.bytes,
                   std::span(reinterpret_cast<const unsigned char*>(kVqs1InfoLabel.data()),
                             kVqs1InfoLabel.size()),
                   okm.bytes)) {
    library_failure("hkdf");
  }

  const std::span<const unsigned char, kVqs1KeyMaterialBytes> material(okm.bytes);
  // The members are set by position: open takes the client-to-server slices, seal the
  // server-to-client ones. With the two swapped, the first frame from the client would fail its
  // tag check.
  Vqs1Keys keys{{},
                Vqs1Cipher(material.subspan<0, 32>(), material.subspan<64, 4>()),
                Vqs1Cipher(material.subspan<32, 32>(), material.subspan<68, 4>())};
  std::copy(server_hello.begin(), server_hello.end(), keys.server_hello.begin());
  return keys;
}

asio::awaitable<std::expected<std::unique_ptr<Vqs1Stream>, Vqs1HandshakeError>>
vqs1_server_handshake(asio::ip::tcp::socket socket) {
  using Kind = Vqs1HandshakeError::Kind;
  std::array<unsigned char, kVqs1HelloBytes> client_hello{};
  // The five prefix bytes are no longer on the socket, but the salt covers them, so they are put
  // back here.
  write_hello(client_hello, kVqs1ClientRole);
  {
    // Completes with all 48 bytes or an error; as_tuple delivers the error as a value instead of
    // an exception.
    auto [error, read] = co_await asio::async_read(
        socket, asio::buffer(client_hello.data() + kVqs1HelloPrefixBytes,
                             kVqs1HelloBytes - kVqs1HelloPrefixBytes),
        asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (error) {
      co_return std::unexpected(Vqs1HandshakeError{Kind::Io, error});
    }
  }

  // Optional because the ciphers have no default constructor and the keys must outlive the block
  // below.
  std::optional<Vqs1Keys> keys;
  {
    // The secret lives only for the derivation; it is wiped before the first wait that
    // follows, so an abandoned handshake leaves nothing behind either.
    WipedBytes<kVqs1SecretBytes> secret;
    std::array<unsigned char, kVqs1HelloNonceBytes> server_nonce{};
    if (RAND_bytes(secret.bytes.data(), static_cast<int>(secret.bytes.size())) != 1 ||
        RAND_bytes(server_nonce.data(), static_cast<int>(server_nonce.size())) != 1) {
      co_return std::unexpected(Vqs1HandshakeError{Kind::Random, {}});
    }
    auto derived = derive_vqs1_keys(secret.bytes, client_hello, server_nonce);
    if (!derived) {
      co_return std::unexpected(derived.error());
    }
    // Moving a cipher wipes the key in the source, so derived keeps no copy of the keys.
    keys.emplace(std::move(*derived));
  }

  // The buffer points into keys, which lives in the coroutine frame and so stays valid while the
  // write is suspended.
  auto [error, written] = co_await asio::async_write(
      socket, asio::buffer(keys->server_hello.data(), keys->server_hello.size()),
      asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return std::unexpected(Vqs1HandshakeError{Kind::Io, error});
  }
  if (written != keys->server_hello.size()) {
    co_return std::unexpected(Vqs1HandshakeError{
        Kind::Io, boost::system::errc::make_error_code(boost::system::errc::io_error)});
  }
  co_return std::make_unique<Vqs1Stream>(std::move(socket), std::move(keys->open),
                                         std::move(keys->seal));
}

} // namespace kestrum
