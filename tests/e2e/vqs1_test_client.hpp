#pragma once

// The client side of the encrypted framed stream, written straight on OpenSSL for tests:
// the client hello, the key schedule as a client mirrors it, frame sealing and opening
// with a fresh cipher context per frame, and a blocking client that logs in over it.
// Deliberately independent of the server's code, so that a fault on one side does not
// hide behind the same fault on the other.
//
//   hello  = "VQS1" role:1 public:32 nonce:16      ('C' client, 'A' server)
//   frame  = length:u32be (plaintext + 16) ciphertext tag:16
//   nonce  = prefix:4 counter:u64be                aad = the 4 length bytes

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <poll.h>
#include <sys/socket.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/digests.hpp"
#include "e2e/hex_text.hpp"

namespace kestrum::e2e {

// The HKDF info label both sides use.
inline constexpr std::string_view kVqs1ClientInfoLabel = "VQS1-server-keys-v01";

inline const unsigned char* ubytes(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}
inline unsigned char* ubytes(std::string& bytes) {
  return reinterpret_cast<unsigned char*>(bytes.data());
}

// One direction as a peer holds it.
struct Vqs1Direction {
  std::string key;    // 32 bytes
  std::string prefix; // 4 bytes
  std::uint64_t counter = 0;

  [[nodiscard]] std::string next_nonce() {
    std::string nonce = prefix;
    for (int shift = 56; shift >= 0; shift -= 8) {
      nonce.push_back(static_cast<char>(counter >> shift));
    }
    ++counter;
    return nonce;
  }
};

inline std::string big_endian_length(std::size_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

// One whole frame of `plaintext`, sealed with the direction's next nonce.
inline std::string vqs1_seal(Vqs1Direction& direction, std::string_view plaintext) {
  const std::string header = big_endian_length(plaintext.size() + 16);
  const std::string nonce = direction.next_nonce();
  std::string out = header + std::string(plaintext.size() + 16, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          &EVP_CIPHER_CTX_free);
  int written = 0;
  EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, ubytes(direction.key),
                     ubytes(nonce));
  EVP_EncryptUpdate(context.get(), nullptr, &written, ubytes(header), 4);
  EVP_EncryptUpdate(context.get(), ubytes(out) + 4, &written, ubytes(plaintext),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(context.get(), ubytes(out) + 4 + plaintext.size(), &written);
  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, ubytes(out) + 4 + plaintext.size());
  return out;
}

// Opens the sealed part of a frame (ciphertext and tag) whose length bytes were
// `header`; none when the tag does not verify.
inline std::optional<std::string> vqs1_open(Vqs1Direction& direction, std::string_view header,
                                            std::string_view sealed) {
  const std::string nonce = direction.next_nonce();
  if (sealed.size() < 16) {
    return std::nullopt;
  }
  const std::size_t size = sealed.size() - 16;
  std::string out(size, '\0');
  std::string tag(sealed.substr(size));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          &EVP_CIPHER_CTX_free);
  int written = 0;
  std::array<unsigned char, 16> final_block{};
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, ubytes(direction.key),
                         ubytes(nonce)) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &written, ubytes(header),
                        static_cast<int>(header.size())) != 1 ||
      EVP_DecryptUpdate(context.get(), ubytes(out), &written, ubytes(sealed),
                        static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16, ubytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(context.get(), final_block.data(), &written) != 1) {
    return std::nullopt;
  }
  return out;
}

// A frame cut from received bytes.
struct Vqs1Frame {
  std::uint32_t length = 0;
  std::string header;
  std::string sealed;
};

// Takes one whole frame off the front of `bytes` (the view moves past it); none while it
// is incomplete.
inline std::optional<Vqs1Frame> take_vqs1_frame(std::string_view& bytes) {
  if (bytes.size() < 4) {
    return std::nullopt;
  }
  const auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(bytes[i])}; };
  const std::uint32_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  if (bytes.size() - 4 < length) {
    return std::nullopt;
  }
  Vqs1Frame frame{length, std::string(bytes.substr(0, 4)), std::string(bytes.substr(4, length))};
  bytes.remove_prefix(4 + std::size_t{length});
  return frame;
}

// The same, erasing the frame's bytes from `bytes`.
inline std::optional<Vqs1Frame> take_vqs1_frame(std::string& bytes) {
  std::string_view rest(bytes);
  std::optional<Vqs1Frame> frame = take_vqs1_frame(rest);
  if (frame) {
    bytes.erase(0, bytes.size() - rest.size());
  }
  return frame;
}

inline std::string x25519_public_key(std::string_view secret) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ubytes(secret), secret.size()),
      &EVP_PKEY_free);
  std::string out(32, '\0');
  std::size_t length = out.size();
  EVP_PKEY_get_raw_public_key(key.get(), ubytes(out), &length);
  return out;
}

// The X25519 shared secret; none when OpenSSL refuses it (an all-zero result).
inline std::optional<std::string> x25519_shared_secret(std::string_view secret,
                                                       std::string_view peer_public) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ubytes(secret), secret.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, ubytes(peer_public),
                                  peer_public.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new(own.get(), nullptr), &EVP_PKEY_CTX_free);
  std::string out(32, '\0');
  std::size_t length = out.size();
  if (EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(context.get(), ubytes(out), &length) != 1) {
    return std::nullopt;
  }
  return out;
}

// HKDF-SHA256 through the generic KDF interface (the server uses the PKEY one).
inline std::string hkdf_sha256(std::string salt, std::string key, std::string info,
                               std::size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf.get()),
                                                                    &EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_octet_string("salt", salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string("key", key.data(), key.size()),
      OSSL_PARAM_construct_octet_string("info", info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  EVP_KDF_derive(context.get(), ubytes(out), out.size(), params);
  return out;
}

inline std::string vqs1_client_hello(std::string_view secret, std::string_view nonce) {
  return "VQS1C" + x25519_public_key(secret) + std::string(nonce);
}

// The client's keys: it seals client-to-server frames and opens server-to-client ones.
struct Vqs1ClientKeys {
  std::string key_material; // the 72 HKDF bytes
  Vqs1Direction seal;
  Vqs1Direction open;
};

// The key schedule as the client runs it; none when the server hello is not one or the
// agreement fails.
inline std::optional<Vqs1ClientKeys> vqs1_client_keys(std::string_view secret,
                                                      std::string_view client_hello,
                                                      std::string_view server_hello) {
  if (server_hello.size() != 53 || !server_hello.starts_with("VQS1A")) {
    return std::nullopt;
  }
  auto shared = x25519_shared_secret(secret, server_hello.substr(5, 32));
  if (!shared) {
    return std::nullopt;
  }
  const std::string salt = sha256(std::string(client_hello) + std::string(server_hello));
  std::string okm = hkdf_sha256(salt, *shared, std::string(kVqs1ClientInfoLabel), 72);
  Vqs1ClientKeys keys{okm, {okm.substr(0, 32), okm.substr(64, 4)}, {okm.substr(32, 32), okm.substr(68, 4)}};
  return keys;
}

// A client on loopback that speaks OpenNap over the encrypted stream, with blocking
// reads bounded in time.
class Vqs1Client {
public:
  explicit Vqs1Client(unsigned short port) { fd_ = connect_loopback(port, connected_); }
  ~Vqs1Client() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Vqs1Client(const Vqs1Client&) = delete;
  Vqs1Client& operator=(const Vqs1Client&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }

  void send_raw(const std::string& bytes) const {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Sends the client hello and waits for the server hello; true once the keys are set.
  bool handshake(std::chrono::milliseconds limit) {
    const std::string secret = bytes_of_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    const std::string nonce = "e2e-client-nonce";
    const std::string hello = vqs1_client_hello(secret, nonce);
    send_raw(hello);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_.size() < 53 && fill(deadline)) {
    }
    if (received_.size() < 53) {
      return false;
    }
    keys_ = vqs1_client_keys(secret, hello, received_.substr(0, 53));
    received_.erase(0, 53);
    return keys_.has_value();
  }

  // Seals `plaintext` as one frame and sends it.
  void send(const std::string& plaintext) { send_raw(vqs1_seal(keys_->seal, plaintext)); }

  // Reads OpenNap frames from the decrypted stream until `count` have come, the stream
  // ends, or `limit` passes.
  std::vector<Frame> frames(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<Frame> out;
    while (out.size() < count) {
      if (std::optional<Frame> frame = take_frame(plaintext_, /*big_endian=*/false)) {
        out.push_back(std::move(*frame));
        continue;
      }
      if (!open_frames() && (stream_ended() || !fill(deadline))) {
        break;
      }
    }
    return out;
  }

  // True once the server's close frame has arrived (within `limit`).
  bool close_frame_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!peer_closed_ && !failed_) {
      if (!open_frames() && (socket_ended_ || !fill(deadline))) {
        break;
      }
    }
    return peer_closed_;
  }
  // True once the server closed the TCP connection (within `limit`).
  bool socket_closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!socket_ended_ && fill(deadline)) {
    }
    return socket_ended_;
  }
  [[nodiscard]] bool failed() const { return failed_; }
  // Bytes received and not yet opened (before the handshake: everything received).
  [[nodiscard]] std::size_t unread_bytes() const { return received_.size(); }

private:
  [[nodiscard]] bool stream_ended() const { return peer_closed_ || failed_ || socket_ended_; }

  // Opens the whole frames received; true when one was opened.
  bool open_frames() {
    bool opened = false;
    while (keys_ && !peer_closed_ && !failed_) {
      auto frame = take_vqs1_frame(received_);
      if (!frame) {
        break;
      }
      auto plaintext = vqs1_open(keys_->open, frame->header, frame->sealed);
      if (!plaintext) {
        failed_ = true;
        break;
      }
      opened = true;
      if (plaintext->empty()) {
        peer_closed_ = true;
      }
      plaintext_ += *plaintext;
    }
    return opened;
  }

  bool fill(std::chrono::steady_clock::time_point deadline) {
    const std::optional<std::size_t> got = append_read_before(fd_, deadline, received_);
    if (!got) {
      socket_ended_ = true;
      return false;
    }
    return *got > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::optional<Vqs1ClientKeys> keys_;
  std::string received_;
  std::string plaintext_;
  bool peer_closed_ = false;
  bool failed_ = false;
  bool socket_ended_ = false;
};

} // namespace kestrum::e2e
