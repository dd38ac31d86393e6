/*
 * Moves bytes between a socket and the session as sealed frames. Inbound, socket bytes collect in
 * received_, read_frame cuts and opens whole frames into plaintext_, and read_some hands that out.
 * Outbound, seal_frame appends to pending_ and push_pending drains it to the socket. Each
 * direction has its own cipher, whose counter advances once per frame, so frames must be opened
 * and sealed in exactly the order they travel. broken_ and peer_closed_ end the reading side and
 * closed_ ends the writing side, independently of each other.
 */
#include "transport/vqs1_stream.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/error.hpp>

namespace kestrum {

namespace {

// Socket reads take at most this many bytes at a time.
constexpr std::size_t kReadPiece = 8192;
// The next chunk is sealed only while less than one whole frame waits for the socket,
// so the queue holds at most about two frames.
constexpr std::size_t kSealAhead = kVqs1LengthBytes + kVqs1MaxLength;
// Stopping here keeps the counter from wrapping to 0, which would repeat a nonce under the same
// key and break GCM.
constexpr std::uint64_t kLastCounter = std::numeric_limits<std::uint64_t>::max();

// Boost's category base has a protected, non-virtual destructor by design: categories
// are static objects, never deleted through the base.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Vqs1Category final : public boost::system::error_category {
public:
  [[nodiscard]] const char* name() const noexcept override { return "vqs1"; }
  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<Vqs1Errc>(value)) {
    case Vqs1Errc::frame_length_out_of_range:
      return "vqs1 frame length out of range";
    case Vqs1Errc::frame_authentication_failed:
      return "vqs1 frame authentication failed";
    case Vqs1Errc::nonce_exhausted:
      return "vqs1 nonce exhausted";
    case Vqs1Errc::frame_too_large:
      return "vqs1 frame too large";
    case Vqs1Errc::seal_failed:
      return "vqs1 seal failed";
    case Vqs1Errc::broken_invalid_data:
    case Vqs1Errc::broken_other:
      return "vqs1 stream is broken";
    case Vqs1Errc::truncated:
      return "unexpected end of file";
    }
    return "vqs1 error";
  }
};
#pragma GCC diagnostic pop

// Needs at least 4 bytes. The casts to unsigned char stop bytes from 0x80 up from being read as
// negative; 00 00 80 10 gives 32784, the longest length allowed.
std::uint32_t big_endian_u32(std::string_view bytes) noexcept {
  return (std::uint32_t{static_cast<unsigned char>(bytes[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(bytes[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(bytes[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(bytes[3])};
}

const unsigned char* bytes_of(std::string_view view) noexcept {
  return reinterpret_cast<const unsigned char*>(view.data());
}

unsigned char* bytes_of(std::span<char> span) noexcept {
  return reinterpret_cast<unsigned char*>(span.data());
}

// Runs one GCM update over `size` bytes; OpenSSL takes lengths as int, frames are far
// below that.
bool gcm_update(EVP_CIPHER_CTX* context, bool encrypt, const unsigned char* in, std::size_t size,
                unsigned char* out) {
  int written = 0;
  const int length = static_cast<int>(size);
  const int ok = encrypt ? EVP_EncryptUpdate(context, out, &written, in, length)
                         : EVP_DecryptUpdate(context, out, &written, in, length);
  return ok == 1 && written == length;
}

// A null output buffer marks the input as additional data: it is authenticated but not encrypted.
// This has to run before the frame's data is fed in.
bool gcm_aad(EVP_CIPHER_CTX* context, bool encrypt, std::string_view aad) {
  int written = 0;
  const int length = static_cast<int>(aad.size());
  const int ok = encrypt ? EVP_EncryptUpdate(context, nullptr, &written, bytes_of(aad), length)
                         : EVP_DecryptUpdate(context, nullptr, &written, bytes_of(aad), length);
  return ok == 1;
}

} // namespace

const boost::system::error_category& vqs1_error_category() noexcept {
  // One shared object, because categories are compared by identity; a second instance would make
  // equal codes differ.
  static const Vqs1Category category;
  return category;
}

boost::system::error_code make_error_code(Vqs1Errc errc) noexcept {
  return {static_cast<int>(errc), vqs1_error_category()};
}

std::optional<Vqs1ErrorKind> vqs1_error_kind(const boost::system::error_code& error) noexcept {
  if (error.category() != vqs1_error_category()) {
    return std::nullopt;
  }
  switch (static_cast<Vqs1Errc>(error.value())) {
  case Vqs1Errc::frame_length_out_of_range:
  case Vqs1Errc::frame_authentication_failed:
  case Vqs1Errc::broken_invalid_data:
    return Vqs1ErrorKind::InvalidData;
  case Vqs1Errc::nonce_exhausted:
  case Vqs1Errc::frame_too_large:
  case Vqs1Errc::seal_failed:
  case Vqs1Errc::broken_other:
    return Vqs1ErrorKind::Other;
  case Vqs1Errc::truncated:
    return Vqs1ErrorKind::UnexpectedEof;
  }
  return std::nullopt;
}

boost::system::error_code vqs1_nonce_exhausted() noexcept {
  return make_error_code(Vqs1Errc::nonce_exhausted);
}

// --- Vqs1Cipher

Vqs1Cipher::Vqs1Cipher(std::span<const unsigned char, kVqs1KeyBytes> key,
                       std::span<const unsigned char, kVqs1NoncePrefixBytes> nonce_prefix) {
  std::copy(key.begin(), key.end(), key_.begin());
  std::copy(nonce_prefix.begin(), nonce_prefix.end(), nonce_prefix_.begin());
}

Vqs1Cipher::Vqs1Cipher(Vqs1Cipher&& other) noexcept
    : key_(other.key_), nonce_prefix_(other.nonce_prefix_), counter_(other.counter_),
      sealing_(std::move(other.sealing_)), opening_(std::move(other.opening_)) {
  // Moving an array copies it, so the source still holds the key until it is wiped here.
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

Vqs1Cipher& Vqs1Cipher::operator=(Vqs1Cipher&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    nonce_prefix_ = other.nonce_prefix_;
    counter_ = other.counter_;
    sealing_ = std::move(other.sealing_);
    opening_ = std::move(other.opening_);
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
  }
  return *this;
}

Vqs1Cipher::~Vqs1Cipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

bool Vqs1Cipher::next_nonce(std::array<unsigned char, 12>& nonce) noexcept {
  // The counter stays put, so later calls are refused too.
  if (counter_ == kLastCounter) {
    return false;
  }
  std::copy(nonce_prefix_.begin(), nonce_prefix_.end(), nonce.begin());
  for (std::size_t i = 0; i < 8; ++i) {
    // Most significant byte first: a counter of 258 ends the nonce in 01 02 after six zero bytes.
    nonce[kVqs1NoncePrefixBytes + i] = static_cast<unsigned char>(counter_ >> (56 - 8 * i));
  }
  ++counter_;
  return true;
}

// The context of one use, keyed on first use; later frames only set a new nonce, which
// keeps the expanded key.
EVP_CIPHER_CTX* Vqs1Cipher::prepared(EvpCipherCtxPtr& context, bool encrypt) {
  if (context) {
    return context.get();
  }
  EvpCipherCtxPtr fresh(EVP_CIPHER_CTX_new());
  if (!fresh) {
    return nullptr;
  }
  const int ok = encrypt ? EVP_EncryptInit_ex(fresh.get(), EVP_aes_256_gcm(), nullptr,
                                              key_.data(), nullptr)
                         : EVP_DecryptInit_ex(fresh.get(), EVP_aes_256_gcm(), nullptr,
                                              key_.data(), nullptr);
  if (ok != 1) {
    return nullptr;
  }
  // Stored only once keyed, so a failed setup leaves the slot empty and the next frame tries
  // again.
  context = std::move(fresh);
  return context.get();
}

boost::system::error_code Vqs1Cipher::seal(std::string_view aad, std::string_view plaintext,
                                           std::span<char> out) {
  std::array<unsigned char, 12> nonce{};
  // Taken before the checks below, so a call that fails still uses up its counter value and the
  // next call gets another nonce.
  if (!next_nonce(nonce)) {
    return vqs1_nonce_exhausted();
  }
  const auto failed = make_error_code(Vqs1Errc::seal_failed);
  if (out.size() != plaintext.size() + kVqs1TagBytes) {
    return failed;
  }
  EVP_CIPHER_CTX* context = prepared(sealing_, true);
  // Null cipher and key arguments keep what prepared() set, so only the nonce changes. The order
  // is fixed: nonce, additional data, then plaintext.
  if (context == nullptr ||
      EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      !gcm_aad(context, true, aad) ||
      !gcm_update(context, true, bytes_of(plaintext), plaintext.size(), bytes_of(out))) {
    return failed;
  }
  int final_written = 0;
  unsigned char* tag = bytes_of(out) + plaintext.size();
  // The tag exists only after the final call, which adds no bytes in GCM mode, so passing the
  // tag's address there overwrites nothing.
  if (EVP_EncryptFinal_ex(context, tag, &final_written) != 1 || final_written != 0 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kVqs1TagBytes), tag) !=
          1) {
    return failed;
  }
  return {};
}

boost::system::error_code Vqs1Cipher::open(std::string_view aad, std::string_view sealed,
                                           std::span<char> out) {
  std::array<unsigned char, 12> nonce{};
  if (!next_nonce(nonce)) {
    return vqs1_nonce_exhausted();
  }
  const auto failed = make_error_code(Vqs1Errc::frame_authentication_failed);
  // The first test also guards the subtraction: with 10 sealed bytes, size minus 16 would wrap
  // around. Exactly 16 bytes is valid and gives an empty plaintext.
  if (sealed.size() < kVqs1TagBytes || out.size() != sealed.size() - kVqs1TagBytes) {
    return failed;
  }
  const std::size_t size = out.size();
  // OpenSSL wants a writable tag buffer.
  std::array<unsigned char, kVqs1TagBytes> tag{};
  std::memcpy(tag.data(), sealed.data() + size, kVqs1TagBytes);
  EVP_CIPHER_CTX* context = prepared(opening_, false);
  int final_written = 0;
  // The update writes plaintext to out before it is verified; the tag is set before the final
  // call, which does the check. Until that succeeds, nothing in out may be used.
  if (context == nullptr ||
      EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      !gcm_aad(context, false, aad) ||
      !gcm_update(context, false, bytes_of(sealed), size, bytes_of(out)) ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kVqs1TagBytes),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context, bytes_of(out) + size, &final_written) != 1 ||
      final_written != 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return failed;
  }
  return {};
}

// --- Vqs1ByteQueue

void Vqs1ByteQueue::consume(std::size_t count) noexcept {
  head_ += std::min(count, size());
  if (head_ == tail_) {
    head_ = 0;
    tail_ = 0;
  }
}

std::span<char> Vqs1ByteQueue::prepare(std::size_t count) {
  // Moving comes first and storage grows only if that is not enough. With 100 bytes of storage,
  // head 60 and tail 90, a request for 50 moves 30 live bytes to the front and then fits in the 70
  // free. Views and spans taken earlier may be invalid afterwards.
  if (bytes_.size() - tail_ < count) {
    const std::size_t live = size();
    if (head_ > 0) {
      std::memmove(bytes_.data(), bytes_.data() + head_, live);
      head_ = 0;
      tail_ = live;
    }
    if (bytes_.size() - tail_ < count) {
      bytes_.resize(tail_ + count);
    }
  }
  return {bytes_.data() + tail_, count};
}

// --- Vqs1Stream

Vqs1Stream::Vqs1Stream(boost::asio::ip::tcp::socket socket, Vqs1Cipher open, Vqs1Cipher seal)
    : socket_(std::move(socket)), open_(std::move(open)), seal_(std::move(seal)) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

// Keeps wait_readable from sleeping on the socket when the bytes needed are already in received_.
bool Vqs1Stream::holds_complete_frame() const noexcept {
  const std::string_view held = received_.view();
  if (held.size() < kVqs1LengthBytes) {
    return false;
  }
  const std::uint32_t length = big_endian_u32(held);
  // An out-of-range length is complete enough: reading it reports the error.
  return length < kVqs1MinLength || length > kVqs1MaxLength ||
         held.size() - kVqs1LengthBytes >= length;
}

boost::system::error_code Vqs1Stream::read_frame() {
  while (!peer_closed_) {
    const std::string_view held = received_.view();
    if (held.size() < kVqs1LengthBytes) {
      return {};
    }
    const std::uint32_t length = big_endian_u32(held);
    // Tested before the body has arrived, so a huge length is refused at once instead of being
    // buffered for. The lower bound also keeps length minus the tag size from wrapping below.
    if (length < kVqs1MinLength || length > kVqs1MaxLength) {
      broken_ = Vqs1ErrorKind::InvalidData;
      return make_error_code(Vqs1Errc::frame_length_out_of_range);
    }
    if (held.size() - kVqs1LengthBytes < length) {
      return {};
    }
    // Both are views into received_, so its bytes may be consumed only after the open call.
    const std::string_view aad = held.substr(0, kVqs1LengthBytes);
    const std::string_view sealed = held.substr(kVqs1LengthBytes, length);
    const std::size_t size = length - kVqs1TagBytes;
    // Opened straight into the plaintext queue; committed only once the tag verified.
    const std::span<char> into = plaintext_.prepare(size);
    const auto error = open_.open(aad, sealed, into);
    received_.consume(kVqs1LengthBytes + length);
    if (error) {
      broken_ = vqs1_error_kind(error) == Vqs1ErrorKind::InvalidData ? Vqs1ErrorKind::InvalidData
                                                                    : Vqs1ErrorKind::Other;
      return error;
    }
    // Length 16 leaves no plaintext: this is the close frame, and the loop ends even if more bytes
    // are held.
    if (size == 0) {
      peer_closed_ = true;
    } else {
      plaintext_.commit(size);
    }
  }
  return {};
}

boost::system::error_code Vqs1Stream::seal_frame(std::string_view plaintext,
                                                 Vqs1ByteQueue& output) {
  // At this size the sum below reaches 2^32: 0xFFFFFFF0 + 16 would wrap to a length of 0.
  if (plaintext.size() >= kVqs1UnsealableSize) {
    return make_error_code(Vqs1Errc::frame_too_large);
  }
  const auto length = static_cast<std::uint32_t>(plaintext.size() + kVqs1TagBytes);
  const std::array<char, kVqs1LengthBytes> header{
      static_cast<char>(length >> 24), static_cast<char>(length >> 16),
      static_cast<char>(length >> 8), static_cast<char>(length)};
  const std::span<char> frame = output.prepare(kVqs1LengthBytes + length);
  std::memcpy(frame.data(), header.data(), header.size());
  const auto error = seal_.seal(std::string_view(header.data(), header.size()), plaintext,
                                frame.subspan(kVqs1LengthBytes));
  if (error) {
    return error;
  }
  output.commit(frame.size());
  return {};
}

boost::asio::awaitable<boost::system::error_code> Vqs1Stream::wait_readable() {
  // In these states read_some can answer without the socket; waiting could hang, as the peer may
  // have nothing more to send.
  if (broken_ || !plaintext_.empty() || peer_closed_ || holds_complete_frame()) {
    co_return boost::system::error_code{};
  }
  co_return co_await wait_socket_readable(socket_);
}

ReadProgress Vqs1Stream::read_some(std::span<char> into, std::size_t& count,
                                   boost::system::error_code& error) {
  count = 0;
  error.clear();
  // Comes before the plaintext check, so once a frame has failed, bytes opened earlier but not yet
  // fetched are no longer handed out.
  if (broken_) {
    error = make_error_code(*broken_ == Vqs1ErrorKind::InvalidData ? Vqs1Errc::broken_invalid_data
                                                                   : Vqs1Errc::broken_other);
    return ReadProgress::Failed;
  }
  for (;;) {
    // Opened bytes go out before the close is reported, so data that came just ahead of a close
    // frame is not lost.
    if (!plaintext_.empty()) {
      count = std::min(into.size(), plaintext_.size());
      std::memcpy(into.data(), plaintext_.view().data(), count);
      plaintext_.consume(count);
      return ReadProgress::Data;
    }
    if (peer_closed_) {
      return ReadProgress::End;
    }
    if (auto failed = read_frame()) {
      error = failed;
      return ReadProgress::Failed;
    }
    if (!plaintext_.empty()) {
      continue;
    }
    if (peer_closed_) {
      return ReadProgress::End;
    }
    std::size_t got = 0;
    const ReadProgress read = read_socket_now(socket_, received_.prepare(kReadPiece), got, error);
    switch (read) {
    case ReadProgress::Data:
      received_.commit(got);
      break;
    case ReadProgress::End:
      if (!received_.empty()) {
        error = make_error_code(Vqs1Errc::truncated);
        return ReadProgress::Failed;
      }
      return ReadProgress::End;
    case ReadProgress::WouldBlock:
    case ReadProgress::Failed:
      return read;
    }
  }
}

WriteProgress Vqs1Stream::push_pending(boost::system::error_code& error) {
  std::string_view queued = pending_.view();
  const std::size_t before = queued.size();
  const WriteProgress progress = write_socket_now(socket_, queued, error);
  // The write shortens queued by what the socket took; that difference is dropped from the queue,
  // so the rest goes out next time.
  pending_.consume(before - queued.size());
  return progress;
}

// Each round drains the queue, then seals one more chunk. After Pending the caller must pass the
// same advanced cursor, since bytes before it already sit in pending_ and would be sent twice.
WriteProgress Vqs1Stream::write_all_and_flush(std::string_view& cursor,
                                              boost::system::error_code& error) {
  error.clear();
  for (;;) {
    if (!pending_.empty() && push_pending(error) == WriteProgress::Failed) {
      return WriteProgress::Failed;
    }
    // This test precedes the closed_ one, so queued bytes can still be flushed with an empty
    // cursor after a close.
    if (cursor.empty()) {
      return pending_.empty() ? WriteProgress::Done : WriteProgress::Pending;
    }
    if (closed_) {
      error = boost::asio::error::broken_pipe;
      return WriteProgress::Failed;
    }
    // With 32787 bytes waiting another frame is still sealed, so this loop fills the queue to at
    // most 32787 + 32788 = 65575 bytes.
    if (pending_.size() >= kSealAhead) {
      return WriteProgress::Pending;
    }
    // A cursor of 70000 bytes becomes frames of 32768, 32768 and 4464.
    const std::string_view chunk = cursor.substr(0, kVqs1MaxPlaintext);
    if (auto failed = seal_frame(chunk, pending_)) {
      error = failed;
      return WriteProgress::Failed;
    }
    cursor.remove_prefix(chunk.size());
  }
}

boost::asio::awaitable<void> Vqs1Stream::close_orderly() {
  if (!closed_) {
    // An empty plaintext makes the close frame, queued behind the data already sealed so that the
    // peer gets it last.
    if (seal_frame({}, pending_)) {
      co_return;
    }
    closed_ = true;
  }
  for (;;) {
    boost::system::error_code error;
    const WriteProgress progress = push_pending(error);
    if (progress != WriteProgress::Pending) {
      co_return;
    }
    co_await wait_socket_writable(socket_);
  }
}

} // namespace kestrum
