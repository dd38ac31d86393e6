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
#include "protocol/shared_bytes.hpp"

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
