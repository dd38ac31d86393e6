/*
 * Runs a server-side TLS connection over two memory buffers. Incoming bytes pass from the socket
 * through `feed_records` into the library, which hands out plaintext; outgoing records pass
 * through `collect_records` into `outgoing_` and through `push_records` to the socket. The
 * handshake, reads, writes and the close share that one outgoing path, so records leave in the
 * order the library made them. Fatal stream errors are latched in `broken_`, while a failed or
 * cancelled wait is not.
 */
#include "transport/tls_session_transport.hpp"

#include <algorithm>
#include <array>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace kestrum {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The largest plaintext encrypted in one step: one full TLS record.
constexpr std::size_t kPlaintextChunk = 16384;
// What one step reads from the socket into the record buffer.
constexpr std::size_t kRecordChunk = 16384;

// The library's first queued error (the queue is cleared); a failure that left no
// queued error reads as ssl::error::unexpected_result.
error_code library_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return asio::ssl::error::unexpected_result;
  }
  return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

} // namespace

std::expected<std::unique_ptr<TlsSessionTransport>, error_code>
TlsSessionTransport::accept_on(asio::ip::tcp::socket socket, ssl_ctx_st* context) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) {
    return std::unexpected(library_error());
  }
  BIO* records_in = BIO_new(BIO_s_mem());
  BIO* records_out = BIO_new(BIO_s_mem());
  if (records_in == nullptr || records_out == nullptr) {
    // `BIO_free` accepts null, so this releases whichever of the two was made. The connection does
    // not own them yet.
    BIO_free(records_in);
    BIO_free(records_out);
    SSL_free(ssl);
    return std::unexpected(library_error());
  }
  // An empty buffer means "no record yet", never the end of the stream.
  BIO_set_mem_eof_return(records_in, -1);
  // Both buffers belong to the connection from here on, and `SSL_free` in the destructor releases
  // them with it.
  SSL_set_bio(ssl, records_in, records_out);
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  SSL_set_accept_state(ssl);
  // A failure here can be dropped: the socket steps set the mode again and report the error.
  error_code ignored;
  socket.non_blocking(true, ignored);
  return std::unique_ptr<TlsSessionTransport>(new TlsSessionTransport(std::move(socket), ssl));
}

TlsSessionTransport::TlsSessionTransport(asio::ip::tcp::socket socket, ssl_st* ssl)
    : socket_(std::move(socket)), ssl_(ssl) {}

TlsSessionTransport::~TlsSessionTransport() { SSL_free(ssl_); }

void TlsSessionTransport::collect_records() {
  BIO* records_out = SSL_get_wbio(ssl_);
  const std::size_t waiting = BIO_ctrl_pending(records_out);
  if (waiting == 0) {
    return;
  }
  // Drops the sent prefix before appending, so the string does not grow without end. With 100
  // bytes held, 60 of them sent, and 30 waiting, it ends at 70 bytes with nothing marked as sent.
  outgoing_.erase(0, outgoing_sent_);
  outgoing_sent_ = 0;
  const std::size_t at = outgoing_.size();
  outgoing_.resize(at + waiting);
  std::size_t taken = 0;
  if (BIO_read_ex(records_out, outgoing_.data() + at, waiting, &taken) != 1) {
    taken = 0;
  }
  outgoing_.resize(at + taken);
}

WriteProgress TlsSessionTransport::push_records(error_code& error) {
  std::string_view rest(outgoing_);
  rest.remove_prefix(outgoing_sent_);
  if (rest.empty()) {
    error.clear();
    return WriteProgress::Done;
  }
  const WriteProgress progress = write_socket_now(socket_, rest, error);
  // `rest` has shrunk by what the socket took, even when the write ended in Pending or Failed, so
  // no byte is sent twice.
  outgoing_sent_ = outgoing_.size() - rest.size();
  if (rest.empty()) {
    outgoing_.clear();
    outgoing_sent_ = 0;
  }
  return progress;
}

ReadProgress TlsSessionTransport::feed_records(error_code& error) {
  std::array<char, kRecordChunk> chunk;
  std::size_t count = 0;
  // A record may arrive in pieces. The bytes are appended as they come, and the library keeps
  // asking for more until the record is whole.
  const ReadProgress progress = read_socket_now(socket_, chunk, count, error);
  if (progress == ReadProgress::Data) {
    std::size_t written = 0;
    // A memory buffer grows as needed; it refuses only when memory runs out.
    if (BIO_write_ex(SSL_get_rbio(ssl_), chunk.data(), count, &written) != 1 || written != count) {
      error = library_error();
      return ReadProgress::Failed;
    }
  }
  return progress;
}

asio::awaitable<error_code> TlsSessionTransport::handshake() {
  for (;;) {
    // `SSL_get_error` also looks at the thread's error queue, so a stale entry from another
    // connection would be mistaken for a failure of this call.
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    const int reason = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
    error_code failure;
    if (reason != SSL_ERROR_NONE && reason != SSL_ERROR_WANT_READ) {
      failure = library_error();
    }
    collect_records();
    if (failure) {
      // The alert goes out if the socket takes it now; nobody waits for a failed peer.
      error_code ignored;
      (void)push_records(ignored);
      broken_ = failure;
      co_return failure;
    }
    // All records must leave before the code reads again: the peer may be waiting for them, and
    // both sides would then wait on each other. It also means success is reported only once the
    // last handshake records are with the socket.
    for (;;) {
      error_code write_error;
      const WriteProgress pushed = push_records(write_error);
      if (pushed == WriteProgress::Done) {
        break;
      }
      if (pushed == WriteProgress::Failed) {
        broken_ = write_error;
        co_return write_error;
      }
      co_await wait_socket_writable(socket_);
    }
    if (reason == SSL_ERROR_NONE) {
      co_return error_code{};
    }
    error_code read_error;
    const ReadProgress fed = feed_records(read_error);
    if (fed == ReadProgress::Data) {
      continue;
    }
    if (fed == ReadProgress::WouldBlock) {
      // `broken_` stays unset, because a cancelled wait has taken nothing from the stream.
      if (const error_code wait_error = co_await wait_socket_readable(socket_)) {
        co_return wait_error;
      }
      continue;
    }
    if (fed == ReadProgress::End) {
      // The read step clears its error at the end of the stream; without this line the handshake
      // would return success.
      read_error = asio::error::eof;
    }
    broken_ = read_error;
    co_return read_error;
  }
}

asio::awaitable<error_code> TlsSessionTransport::wait_readable() {
  // Records already moved into the memory buffer no longer make the socket readable, so waiting on
  // it could hang with data at hand. A broken or closed stream also answers at once, and the next
  // `read_some` reports its state.
  if (broken_ || peer_closed_ || maybe_readable_ || SSL_pending(ssl_) > 0) {
    co_return error_code{};
  }
  co_return co_await wait_socket_readable(socket_);
}

ReadProgress TlsSessionTransport::read_some(std::span<char> into, std::size_t& count,
                                            error_code& error) {
  count = 0;
  error.clear();
  if (broken_) {
    error = broken_;
    return ReadProgress::Failed;
  }
  if (peer_closed_) {
    return ReadProgress::End;
  }
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl_, into.data(), into.size(), &got);
    const int reason = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
    if (reason != SSL_ERROR_NONE && reason != SSL_ERROR_WANT_READ &&
        reason != SSL_ERROR_ZERO_RETURN) {
      error = library_error();
    }
    // Tickets, key-update answers and alerts the read produced leave now if the socket
    // takes them; a write failure shows up at the next write.
    collect_records();
    error_code ignored;
    (void)push_records(ignored);

    if (reason == SSL_ERROR_NONE) {
      count = got;
      maybe_readable_ = true;
      return ReadProgress::Data;
    }
    // The library has no complete record left, so the next wait must ask the socket. Left true,
    // the flag would make the session spin between waiting and WouldBlock.
    maybe_readable_ = false;
    if (reason == SSL_ERROR_ZERO_RETURN) {
      peer_closed_ = true;
      return ReadProgress::End;
    }
    if (reason == SSL_ERROR_WANT_READ) {
      // Success loops back to decrypt what arrived. One pass may not be enough, since the bytes
      // can be part of a record or carry no application data.
      const ReadProgress fed = feed_records(error);
      if (fed == ReadProgress::Data) {
        continue;
      }
      if (fed == ReadProgress::WouldBlock) {
        return ReadProgress::WouldBlock;
      }
      if (fed == ReadProgress::End) {
        // The socket ended without the close notification.
        error = asio::ssl::error::stream_truncated;
      }
    }
    broken_ = error;
    return ReadProgress::Failed;
  }
}

WriteProgress TlsSessionTransport::write_all_and_flush(std::string_view& cursor,
                                                       error_code& error) {
  error.clear();
  if (broken_) {
    error = broken_;
    return WriteProgress::Failed;
  }
  // A cursor of 40000 bytes is encrypted as 16384, 16384 and 7232, with the records pushed out
  // between chunks. The cursor moves on when a chunk is encrypted, not when it is sent, so Pending
  // can come with an empty cursor; the caller must still call again until Done.
  for (;;) {
    collect_records();
    const WriteProgress pushed = push_records(error);
    if (pushed == WriteProgress::Failed) {
      broken_ = error;
      return pushed;
    }
    if (pushed == WriteProgress::Pending) {
      return pushed;
    }
    if (cursor.empty()) {
      return WriteProgress::Done;
    }
    const std::size_t chunk = std::min(cursor.size(), kPlaintextChunk);
    ERR_clear_error();
    std::size_t written = 0;
    // The output buffer grows as needed, so a full socket is not seen here, and any result but 1
    // is treated as fatal.
    if (SSL_write_ex(ssl_, cursor.data(), chunk, &written) != 1) {
      error = library_error();
      broken_ = error;
      return WriteProgress::Failed;
    }
    cursor.remove_prefix(written);
  }
}

asio::awaitable<void> TlsSessionTransport::close_orderly() {
  // A close notification cannot be sent on a failed connection or in the middle of a handshake.
  if (broken_ || SSL_in_init(ssl_)) {
    co_return;
  }
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);
  // Clears whatever the shutdown queued, so that it is not taken for the error of a later call.
  ERR_clear_error();
  collect_records();
  for (;;) {
    error_code ignored;
    // A failed write ends the close just as a finished one does, since no one is left to notify.
    if (push_records(ignored) != WriteProgress::Pending) {
      co_return;
    }
    co_await wait_socket_writable(socket_);
  }
}

} // namespace kestrum
