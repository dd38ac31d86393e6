#pragma once

// Link I/O with time limits, and the resolution of a peer's name: the pieces below the
// link connections and the initial sync. Frame layout and header byte order are those of
// link_frame.hpp.
//
// Every read and write here is bounded by a deadline the caller gives. When it passes
// first the result is LinkDeadlineElapsed and the operation is cancelled: bytes already
// read or written are lost to the caller (the link is closed after that anyway). One
// link task uses one stream; nothing here takes a lock.
//
// Reading a frame: four header bytes, the payload length from the first word in the
// link's byte order; a length above the payload limit ends the read before any payload
// byte is taken; then exactly that many payload bytes, the type from the second word.
// End of stream before the frame is whole, and any I/O error, give no frame (the error
// itself is dropped: the caller closes the link either way).
//
// Writing: all bytes of a buffer, continuing where a partial write stopped; a write that
// takes zero bytes fails with write_zero.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "links/frames/link_frame.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

class BlockingPool;

// The byte stream of one link: plain TCP here; the TLS streams of dialled and accepted
// links implement the same three steps. `flush` pushes out what the stream still holds
// back (a TLS stream's pending records) and is nothing for plain TCP.
class LinkStream {
public:
  virtual ~LinkStream() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  read_some(std::span<char> into) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  write_some(std::span<const char> bytes) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<boost::system::error_code> flush() = 0;
};

// A link over a plain TCP connection.
class PlainLinkStream final : public LinkStream {
public:
  explicit PlainLinkStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  read_some(std::span<char> into) override;
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  write_some(std::span<const char> bytes) override;
  boost::asio::awaitable<boost::system::error_code> flush() override;

  [[nodiscard]] boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

private:
  boost::asio::ip::tcp::socket socket_;
};

// The deadline passed before the operation ended.
struct LinkDeadlineElapsed {
  friend bool operator==(LinkDeadlineElapsed, LinkDeadlineElapsed) = default;
};

template <class T>
using LinkWithin = std::expected<T, LinkDeadlineElapsed>;

using LinkDeadline = std::chrono::steady_clock::time_point;

// Why a read gave no frame: the peer ended the stream, or the read failed otherwise
// (a reset connection, a broken TLS record, a length over the limit).
enum class LinkReadEnd : std::uint8_t { EndOfStream, Failed };

// One frame read from the link (rules above); none when it could not be read whole, and
// then, when `end` is given, why in `*end`. `stream` and `*end` must outlive the operation.
[[nodiscard]] boost::asio::awaitable<LinkWithin<std::optional<LinkFrame>>>
read_link_frame_within(LinkStream& stream, std::uint16_t max_payload, bool big_endian,
                       LinkDeadline deadline, LinkReadEnd* end = nullptr);

// The frames of one stream, read through a buffer: a read takes as much as the stream
// holds (up to a whole frame of `max_payload` and its header, at least 16 KiB), and the
// frames that arrived whole are cut out of it one by one before the stream is read
// again; the rules of a frame are those of read_link_frame_within. A frame split across
// reads waits in the buffer for its rest. The bytes a frame was cut from, and what a
// cut-off frame left, are wiped before the buffer takes new ones or goes away.
//
// The deadline is raced only when the stream must be read and it is not
// LinkDeadline::max() (a read without a time limit costs no timer). After a read that
// gave no frame (the end of the stream, a failure, the deadline) the reader ends: every
// later call gives no frame with the same reason. The reader reads `stream` alone while
// it lives; bytes it holds are lost with it. `stream` must outlive it, and the reader and
// `*end` the operation.
class LinkFrameReader {
public:
  LinkFrameReader(LinkStream& stream, std::uint16_t max_payload, bool big_endian);
  ~LinkFrameReader();
  LinkFrameReader(const LinkFrameReader&) = delete;
  LinkFrameReader& operator=(const LinkFrameReader&) = delete;

  [[nodiscard]] boost::asio::awaitable<LinkWithin<std::optional<LinkFrame>>>
  next(LinkDeadline deadline, LinkReadEnd* end = nullptr);

private:
  enum class Cut : std::uint8_t { Frame, NeedMore, TooLong };
  Cut cut(std::optional<LinkFrame>& frame);
  boost::asio::awaitable<boost::system::error_code> fill();
  void wipe_taken();

  LinkStream& stream_;
  std::uint16_t max_payload_;
  bool big_endian_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0; // the first byte not cut yet
  std::size_t end_ = 0;   // past the last byte read
  std::optional<LinkReadEnd> ended_;
  bool deadline_passed_ = false;
};

// All of `bytes`, then the stream's flush. The result is the first error, or none.
// The bytes are shared, not borrowed: the operation may start after the caller's
// statement has ended (an awaitable kept for later), and the buffer must still be there.
[[nodiscard]] boost::asio::awaitable<LinkWithin<boost::system::error_code>>
write_frame_within(LinkStream& stream, protocol::SharedBytes bytes, LinkDeadline deadline);

// All of `first`, then all of `second`; no flush.
[[nodiscard]] boost::asio::awaitable<LinkWithin<boost::system::error_code>>
write_two_within(LinkStream& stream, protocol::SharedBytes first, protocol::SharedBytes second,
                 LinkDeadline deadline);

// The IPv4 and IPv6 addresses of `host` in the order the system lookup gives them,
// duplicates included; empty when the lookup fails. The lookup blocks, so it runs on
// `pool`; the caller's executor resumes. `pool` must outlive the operation.
[[nodiscard]] boost::asio::awaitable<std::vector<boost::asio::ip::address>>
resolve_peer_addresses(BlockingPool& pool, std::string host);

} // namespace kestrum
