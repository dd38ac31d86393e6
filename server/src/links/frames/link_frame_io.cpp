/*
 * Moves link frames over a byte stream, with reads and writes bounded by a deadline. There are two
 * ways to read: a single call that takes exactly one frame's bytes, and a reader that fills a
 * buffer ahead and cuts frames out of it. Since that buffer may hold bytes of later frames, a
 * stream given to the reader must not be read by other means afterwards. Payload bytes are wiped
 * from the read buffers once they are no longer needed there. Host lookup runs apart from all
 * this, on the blocking pool.
 */
#include "links/frames/link_frame_io.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include "async/blocking_pool.hpp"
#include "async/race.hpp"
#include "links/frames/wiped_bytes.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Stands for a write that reports success but moves no bytes, which has no error code of its own.
boost::system::error_code write_zero() {
  return boost::system::errc::make_error_code(boost::system::errc::io_error);
}

// Runs `operation` until it ends or the deadline passes, whichever comes first; the
// loser is cancelled. Without a deadline the operation runs alone: the race costs a timer
// and a parallel group per call.
template <class T>
asio::awaitable<LinkWithin<T>> until_deadline(LinkDeadline deadline, asio::awaitable<T> operation) {
  using namespace race_operators;
  if (deadline == LinkDeadline::max()) {
    co_return co_await std::move(operation);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto elapsed = [&timer]() -> asio::awaitable<void> {
    boost::system::error_code ignored;
    // When the operation wins, this wait is cancelled and ends with an error; redirect_error keeps
    // that from being thrown.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  auto outcome = co_await (std::move(operation) || elapsed());
  // Index 0 holds the operation's result, index 1 means the timer ended first. The cancelled
  // operation may have moved some of its bytes already, so the stream can now stand in the middle
  // of a frame.
  if (outcome.index() == 1) {
    co_return std::unexpected(LinkDeadlineElapsed{});
  }
  co_return std::move(std::get<0>(outcome));
}

// Fills `into` completely; the error that came first, a read of nothing counting as the
// end of the stream.
asio::awaitable<boost::system::error_code> read_exactly(LinkStream& stream, std::span<char> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    auto [error, read] = co_await stream.read_some(into.subspan(done));
    if (error) {
      co_return error;
    }
    if (read == 0) {
      co_return asio::error::eof;
    }
    done += read;
  }
  co_return boost::system::error_code{};
}

// A null `end` means the caller does not ask for the reason. Everything but a clean end of stream
// counts as Failed, an over-long frame included.
void note_read_end(LinkReadEnd* end, const boost::system::error_code& error) {
  if (end != nullptr) {
    *end = error == asio::error::eof ? LinkReadEnd::EndOfStream : LinkReadEnd::Failed;
  }
}

// The bytes are made unsigned before shifting, because a signed char of 0x80 or above would widen
// to a negative number and spoil the other half. The bytes 01 02 read as 258 big-endian and as 513
// little-endian.
std::uint16_t header_word(const char* header, std::size_t at, bool big_endian) {
  const auto first = static_cast<unsigned char>(header[at]);
  const auto second = static_cast<unsigned char>(header[at + 1]);
  return static_cast<std::uint16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
}

// A buffered read takes at least this much at once: a TLS record's plaintext, or many
// small frames of a plain link.
constexpr std::size_t kLeastReadBuffer = 16 * 1024;

// Reads the header, then just as many bytes as it announces, so nothing of the next frame is
// consumed and other code can go on reading the stream.
asio::awaitable<std::optional<LinkFrame>> read_one_frame(LinkStream& stream,
                                                         std::uint16_t max_payload,
                                                         bool big_endian, LinkReadEnd* end) {
  std::array<char, protocol::kFrameHeaderSize> header{};
  if (const auto error = co_await read_exactly(stream, header)) {
    note_read_end(end, error);
    co_return std::nullopt;
  }
  const std::uint16_t length = header_word(header.data(), 0, big_endian);
  // Refused before the payload is allocated or read. Its bytes stay in the stream, which is then
  // no longer at the start of a frame.
  if (length > max_payload) {
    note_read_end(end, boost::system::errc::make_error_code(boost::system::errc::message_size));
    co_return std::nullopt;
  }
  std::string payload(length, '\0');
  // For a length of 0 this returns at once without touching the stream.
  if (const auto error = co_await read_exactly(stream, payload)) {
    wipe_bytes(payload); // what came of a cut frame
    note_read_end(end, error);
    co_return std::nullopt;
  }
  co_return LinkFrame{header_word(header.data(), 2, big_endian), freeze_wiped(std::move(payload))};
}

asio::awaitable<boost::system::error_code> write_all(LinkStream& stream, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto [error, written] = co_await stream.write_some(std::span(bytes.data() + done, bytes.size() - done));
    if (error) {
      co_return error;
    }
    // Without this check a stream that accepts nothing would keep the loop running forever.
    if (written == 0) {
      co_return write_zero();
    }
    done += written;
  }
  co_return boost::system::error_code{};
}

// The coroutines below hold the shared buffers in their own frames, so the views they
// pass down live as long as the write.
asio::awaitable<boost::system::error_code> write_and_flush(LinkStream& stream,
                                                           protocol::SharedBytes bytes) {
  // The flush is reached only once the stream has taken every byte.
  if (auto error = co_await write_all(stream, bytes.view())) {
    co_return error;
  }
  co_return co_await stream.flush();
}

asio::awaitable<boost::system::error_code> write_both(LinkStream& stream,
                                                      protocol::SharedBytes first,
                                                      protocol::SharedBytes second) {
  // An error in the first part ends the call, so the second never follows a part that was cut
  // short.
  if (auto error = co_await write_all(stream, first.view())) {
    co_return error;
  }
  // Unlike write_and_flush this ends without a flush, so a stream that holds output back may still
  // have some of it when the call returns.
  co_return co_await write_all(stream, second.view());
}

} // namespace

asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
PlainLinkStream::read_some(std::span<char> into) {
  // as_tuple hands errors back as values, cancellation by a passed deadline among them, so the
  // callers need no exception handling.
  auto [error, read] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()),
                                                        asio::as_tuple(asio::use_awaitable));
  co_return std::pair{error, read};
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
PlainLinkStream::write_some(std::span<const char> bytes) {
  auto [error, written] = co_await socket_.async_write_some(
      asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  co_return std::pair{error, written};
}

// The writes above go straight to the socket and leave nothing buffered here to push out.
asio::awaitable<boost::system::error_code> PlainLinkStream::flush() {
  co_return boost::system::error_code{};
}

asio::awaitable<LinkWithin<std::optional<LinkFrame>>>
read_link_frame_within(LinkStream& stream, std::uint16_t max_payload, bool big_endian,
                       LinkDeadline deadline, LinkReadEnd* end) {
  // The coroutine does not start here; it first runs when until_deadline awaits it, so the timer
  // covers the whole read.
  auto read = read_one_frame(stream, max_payload, big_endian, end);
  co_return co_await until_deadline(deadline, std::move(read));
}

// The buffer keeps its size for life. It fits the largest allowed frame with its header, so an
// incomplete frame moved to the front leaves room for at least one more byte. A max_payload of
// 1000 gives 16384 bytes, one of 65535 gives 65539. The stream is held by reference and must
// outlive the reader.
LinkFrameReader::LinkFrameReader(LinkStream& stream, std::uint16_t max_payload, bool big_endian)
    : stream_(stream), max_payload_(max_payload), big_endian_(big_endian),
      buffer_(std::max(protocol::kFrameHeaderSize + std::size_t{max_payload}, kLeastReadBuffer)) {}

// Wipes from the front and not from begin_, because frames already cut stay in the buffer until
// the next wipe_taken.
LinkFrameReader::~LinkFrameReader() { OPENSSL_cleanse(buffer_.data(), end_); }

// Takes the next frame from the bytes between begin_ and end_ without reading the stream. Only a
// complete frame moves begin_, so after NeedMore the same header is examined again with more bytes
// behind it.
LinkFrameReader::Cut LinkFrameReader::cut(std::optional<LinkFrame>& frame) {
  const std::size_t held = end_ - begin_;
  if (held < protocol::kFrameHeaderSize) {
    return Cut::NeedMore;
  }
  const char* header = buffer_.data() + begin_;
  const std::uint16_t length = header_word(header, 0, big_endian_);
  // Must come before the wait for the payload, since a frame over the limit might never fit the
  // buffer.
  if (length > max_payload_) {
    return Cut::TooLong;
  }
  // A payload of 10 bytes needs 14 held bytes with its header; at 13 the answer is still NeedMore.
  if (held < protocol::kFrameHeaderSize + length) {
    return Cut::NeedMore;
  }
  // The payload is copied out because the bytes in the buffer are later moved or wiped.
  std::string payload(header + protocol::kFrameHeaderSize, length);
  frame.emplace(LinkFrame{header_word(header, 2, big_endian_), freeze_wiped(std::move(payload))});
  begin_ += protocol::kFrameHeaderSize + length;
  return Cut::Frame;
}

// Moves what is not cut yet to the front and wipes the bytes behind it.
void LinkFrameReader::wipe_taken() {
  const std::size_t held = end_ - begin_;
  if (begin_ > 0) {
    // With begin_ at 30 and end_ at 50, the 20 held bytes move to 0..19 and 20..49 are wiped,
    // which covers their old place too. Source and target can overlap, hence memmove.
    std::memmove(buffer_.data(), buffer_.data() + begin_, held);
    OPENSSL_cleanse(buffer_.data() + held, end_ - held);
  }
  begin_ = 0;
  end_ = held;
}

// One read of the stream behind what the buffer holds.
asio::awaitable<boost::system::error_code> LinkFrameReader::fill() {
  // Has to run before the read: it makes the free room and resets end_, which the read below uses
  // as its offset.
  wipe_taken();
  auto [error, read] = co_await stream_.read_some(std::span(buffer_).subspan(end_));
  if (error) {
    co_return error;
  }
  if (read == 0) {
    co_return asio::error::eof;
  }
  end_ += read;
  co_return boost::system::error_code{};
}

// Loops until a frame can be cut or the stream is finished. Each successful fill leads back to
// another cut, as one read may bring a fraction of a frame or several at once.
asio::awaitable<LinkWithin<std::optional<LinkFrame>>> LinkFrameReader::next(LinkDeadline deadline,
                                                                            LinkReadEnd* end) {
  for (;;) {
    // This state and ended_ are final: once either is set, later calls give the same answer
    // without touching the stream.
    if (deadline_passed_) {
      co_return std::unexpected(LinkDeadlineElapsed{});
    }
    if (ended_) {
      if (end != nullptr) {
        *end = *ended_;
      }
      co_return std::optional<LinkFrame>{};
    }
    std::optional<LinkFrame> frame;
    // A frame already held whole is returned without regard to the deadline, which bounds only the
    // wait for more bytes.
    const Cut cutting = cut(frame);
    if (cutting == Cut::Frame) {
      co_return std::move(frame);
    }
    boost::system::error_code error;
    if (cutting == Cut::TooLong) {
      error = boost::system::errc::make_error_code(boost::system::errc::message_size);
    } else {
      auto reading = until_deadline(deadline, fill());
      const LinkWithin<boost::system::error_code> read = co_await std::move(reading);
      if (!read) {
        // The check at the top of the loop turns this into the answer, for this call and for later
        // ones.
        deadline_passed_ = true;
        continue;
      }
      error = *read;
    }
    if (error) {
      // Setting begin_ to end_ declares everything taken, so wipe_taken clears all held bytes and
      // leaves the buffer empty.
      begin_ = end_; // what a cut-off frame left
      wipe_taken();
      LinkReadEnd reason = LinkReadEnd::Failed;
      // Uses a local and not the caller's pointer, so the reason is remembered even when `end` is
      // null.
      note_read_end(&reason, error);
      ended_ = reason;
    }
  }
}

// The result has two layers: the outer one tells whether the deadline passed, the inner one is the
// stream's own error code.
asio::awaitable<LinkWithin<boost::system::error_code>>
write_frame_within(LinkStream& stream, protocol::SharedBytes bytes, LinkDeadline deadline) {
  auto write = write_and_flush(stream, std::move(bytes));
  co_return co_await until_deadline(deadline, std::move(write));
}

asio::awaitable<LinkWithin<boost::system::error_code>>
write_two_within(LinkStream& stream, protocol::SharedBytes first, protocol::SharedBytes second,
                 LinkDeadline deadline) {
  auto write = write_both(stream, std::move(first), std::move(second));
  co_return co_await until_deadline(deadline, std::move(write));
}

asio::awaitable<std::vector<asio::ip::address>> resolve_peer_addresses(BlockingPool& pool,
                                                                      std::string host) {
  // The lookup blocks its thread, so it runs on the pool; the closure owns the host name for as
  // long as that takes.
  auto lookup = [host = std::move(host)]() {
    std::vector<asio::ip::address> addresses;
    // Only gives the resolver something to attach to. The synchronous resolve does not need the
    // context to be run.
    asio::io_context private_context;
    tcp::resolver resolver(private_context);
    boost::system::error_code error;
    // Port "0" is a filler, as only the addresses of the results are kept.
    const auto results = resolver.resolve(host, "0", error);
    // A failed lookup yields an empty list, so the caller gets no error code.
    if (error) {
      return addresses;
    }
    for (const auto& entry : results) {
      addresses.push_back(entry.endpoint().address());
    }
    return addresses;
  };
  co_return co_await pool.run(std::move(lookup));
}

} // namespace kestrum
