#pragma once

// The encrypted framed stream ("VQS1") of a client session: after the handshake
// (vqs1_handshake.hpp) every byte in either direction travels inside AES-256-GCM frames.
//
//   frame     = length:u32be sealed
//   length    = plaintext bytes + 16, 16..32784 (0..32768 plaintext bytes)
//   sealed    = ciphertext (as long as the plaintext) tag (16 bytes)
//   nonce     = prefix (4 bytes of the direction) counter:u64be (0, 1, 2, ...)
//   aad       = the 4 length bytes exactly as sent
//   close     = a frame with an empty plaintext (length 16): ends its direction
//
// OpenNap frames are the plaintext of this stream; the two framings are unrelated (an
// OpenNap frame may span several encrypted frames and one encrypted frame may carry
// several OpenNap frames).
//
// Errors are boost::system error codes. The stream's own errors belong to
// `vqs1_error_category()` and display the texts of `Vqs1Errc`; their kind (invalid data,
// or other) is their error condition: `vqs1_error_kind`. A stream whose receiving side
// failed is broken: every later read fails with "vqs1 stream is broken" of the same
// kind. Socket errors and an end of the socket inside a frame (`Vqs1Errc::truncated`)
// are reported without breaking the stream; a write after close fails with
// boost::asio::error::broken_pipe; a socket that takes 0 bytes fails with
// errc::io_error (the write-zero error of every transport).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/system/error_code.hpp>

#include "core/openssl_owners.hpp"
#include "transport/session_transport.hpp"

namespace kestrum {

inline constexpr std::size_t kVqs1KeyBytes = 32;
inline constexpr std::size_t kVqs1NoncePrefixBytes = 4;
inline constexpr std::size_t kVqs1TagBytes = 16;
inline constexpr std::size_t kVqs1LengthBytes = 4;
inline constexpr std::size_t kVqs1MaxPlaintext = 32768;
inline constexpr std::uint32_t kVqs1MinLength = kVqs1TagBytes;
inline constexpr std::uint32_t kVqs1MaxLength = kVqs1MaxPlaintext + kVqs1TagBytes;
// Plaintexts of this size or more cannot be described by the 32-bit length field.
inline constexpr std::uint64_t kVqs1UnsealableSize = 0xFFFFFFF0ULL;

// The stream's own errors; the value is the code within `vqs1_error_category()`.
enum class Vqs1Errc : int {
  frame_length_out_of_range = 1, // invalid data: "vqs1 frame length out of range"
  frame_authentication_failed,   // invalid data: "vqs1 frame authentication failed"
  nonce_exhausted,               // other: "vqs1 nonce exhausted"
  frame_too_large,               // other: "vqs1 frame too large"
  seal_failed,                   // other: "vqs1 seal failed"
  broken_invalid_data,           // invalid data: "vqs1 stream is broken"
  broken_other,                  // other: "vqs1 stream is broken"
  truncated,                     // unexpected end of file (the socket ended inside a frame)
};

enum class Vqs1ErrorKind : std::uint8_t { InvalidData, Other, UnexpectedEof };

[[nodiscard]] const boost::system::error_category& vqs1_error_category() noexcept;
[[nodiscard]] boost::system::error_code make_error_code(Vqs1Errc errc) noexcept;
// The kind of one of the stream's own errors; none for any other error.
[[nodiscard]] std::optional<Vqs1ErrorKind> vqs1_error_kind(const boost::system::error_code& error) noexcept;
// The "vqs1 nonce exhausted" error.
[[nodiscard]] boost::system::error_code vqs1_nonce_exhausted() noexcept;

// One direction's AES-256-GCM state: key, 4-byte nonce prefix and frame counter. The
// OpenSSL context is prepared with the key once per use (sealing, opening) and reused
// for every frame; only the nonce changes. The counter is read for a frame and then
// advanced, also when the operation then fails; the value 2^64 - 1 is never used.
// Move-only; the key is wiped when the cipher is destroyed. Not thread-safe.
class Vqs1Cipher {
public:
  Vqs1Cipher(std::span<const unsigned char, kVqs1KeyBytes> key,
             std::span<const unsigned char, kVqs1NoncePrefixBytes> nonce_prefix);
  Vqs1Cipher(Vqs1Cipher&& other) noexcept;
  Vqs1Cipher& operator=(Vqs1Cipher&& other) noexcept;
  Vqs1Cipher(const Vqs1Cipher&) = delete;
  Vqs1Cipher& operator=(const Vqs1Cipher&) = delete;
  ~Vqs1Cipher();

  [[nodiscard]] std::uint64_t counter() const noexcept { return counter_; }
  [[nodiscard]] std::span<const unsigned char, kVqs1NoncePrefixBytes> nonce_prefix() const noexcept {
    return nonce_prefix_;
  }
  // Starts the counter elsewhere than 0 (tests of exhaustion).
  void set_counter(std::uint64_t counter) noexcept { counter_ = counter; }

  // Seals `plaintext` with `aad` into `out` (plaintext.size() + 16 bytes: ciphertext,
  // then tag). nonce_exhausted, or seal_failed.
  [[nodiscard]] boost::system::error_code seal(std::string_view aad, std::string_view plaintext,
                                               std::span<char> out);
  // Opens `sealed` (ciphertext then tag, at least 16 bytes) with `aad` into `out`
  // (sealed.size() - 16 bytes). nonce_exhausted, or frame_authentication_failed (then
  // `out` holds no plaintext: it is wiped).
  [[nodiscard]] boost::system::error_code open(std::string_view aad, std::string_view sealed,
                                               std::span<char> out);

private:
  [[nodiscard]] bool next_nonce(std::array<unsigned char, 12>& nonce) noexcept;
  EVP_CIPHER_CTX* prepared(EvpCipherCtxPtr& context, bool encrypt);

  std::array<unsigned char, kVqs1KeyBytes> key_{};
  std::array<unsigned char, kVqs1NoncePrefixBytes> nonce_prefix_{};
  std::uint64_t counter_ = 0;
  EvpCipherCtxPtr sealing_;
  EvpCipherCtxPtr opening_;
};

// A byte queue that reuses its storage: bytes are appended at the back and consumed at
// the front; once empty it starts over at the front, and space is reclaimed by moving
// the live bytes forward, so a steady stream allocates nothing.
class Vqs1ByteQueue {
public:
  [[nodiscard]] std::string_view view() const noexcept {
    return {bytes_.data() + head_, tail_ - head_};
  }
  [[nodiscard]] std::size_t size() const noexcept { return tail_ - head_; }
  [[nodiscard]] bool empty() const noexcept { return head_ == tail_; }
  void consume(std::size_t count) noexcept;
  // Writable room for `count` bytes at the back; `commit` then adds what was written.
  [[nodiscard]] std::span<char> prepare(std::size_t count);
  void commit(std::size_t count) noexcept { tail_ += count; }

private:
  std::vector<char> bytes_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

// The stream over a connected TCP socket (switched to non-blocking mode). The socket
// closes when the stream is destroyed; closing the stream sends the close frame and does
// not shut the TCP connection down.
//
// Reading: `read_some` opens the complete frames the socket holds, reading it in pieces
// of at most 8192 bytes, and hands out their plaintext. It answers End once a close
// frame has arrived (bytes after it are never looked at) or when the socket ends between
// frames; Failed with `truncated` when it ends inside a frame.
//
// Writing: `write_all_and_flush` seals the cursor's bytes in frames of at most 32768
// plaintext bytes and writes them as the socket takes them. The cursor advances past
// every byte sealed; sealed bytes the socket does not take yet stay queued (at most
// about two frames: the next chunk is sealed only once the queue has room) and go out
// on the next call. Done means every byte is sealed and written.
class Vqs1Stream final : public SessionTransport {
public:
  Vqs1Stream(boost::asio::ip::tcp::socket socket, Vqs1Cipher open, Vqs1Cipher seal);

  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> wait_readable() override;
  [[nodiscard]] ReadProgress read_some(std::span<char> into, std::size_t& count,
                                       boost::system::error_code& error) override;
  [[nodiscard]] WriteProgress write_all_and_flush(std::string_view& cursor,
                                                  boost::system::error_code& error) override;
  [[nodiscard]] bool has_orderly_close() const noexcept override { return true; }
  // Queues the close frame once (a later call queues nothing) and writes out everything
  // queued, waiting as needed; ends early on a socket error.
  [[nodiscard]] boost::asio::awaitable<void> close_orderly() override;
  [[nodiscard]] boost::asio::ip::tcp::socket& socket() noexcept override { return socket_; }
  [[nodiscard]] TransportKind kind() const noexcept override {
    return TransportKind::EncryptedStream;
  }

  [[nodiscard]] bool peer_closed() const noexcept { return peer_closed_; }
  [[nodiscard]] bool closed() const noexcept { return closed_; }
  // Sealed bytes waiting for the socket.
  [[nodiscard]] std::size_t queued_bytes() const noexcept { return pending_.size(); }

  // Cuts and opens every complete frame held in `received` (until a close frame).
  // Sets `broken` on failure.
  [[nodiscard]] boost::system::error_code read_frame();
  // Appends one sealed frame of `plaintext` to `output`.
  [[nodiscard]] boost::system::error_code seal_frame(std::string_view plaintext,
                                                     Vqs1ByteQueue& output);

private:
  [[nodiscard]] bool holds_complete_frame() const noexcept;
  // Writes `pending` as far as the socket takes it now.
  [[nodiscard]] WriteProgress push_pending(boost::system::error_code& error);

  boost::asio::ip::tcp::socket socket_;
  Vqs1ByteQueue received_;
  Vqs1ByteQueue plaintext_;
  Vqs1ByteQueue pending_;
  Vqs1Cipher open_;
  Vqs1Cipher seal_;
  bool peer_closed_ = false;
  bool closed_ = false;
  std::optional<Vqs1ErrorKind> broken_;
};

} // namespace kestrum

template <>
struct boost::system::is_error_code_enum<kestrum::Vqs1Errc> : std::true_type {};
