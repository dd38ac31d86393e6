#pragma once

// ErasedByteStream: a connection's bytes, plain or TLS, behind one type. Beast's HTTP and
// WebSocket operations are deep stacks of composed operations; written over this type
// they are compiled once instead of once per kind of stream. Each read or write of the
// stack costs a virtual call and a type-erased handler, nothing next to a message.
// Include it only where such a stack is written: it is not for widely included headers.

#include <array>
#include <cstddef>
#include <functional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

namespace kestrum {

// The completion of one operation below, whatever the operation waiting on it: it keeps
// that operation's executor and cancellation slot, so the operation continues where it
// would have and a cancellation still reaches the socket. (Boost 1.81's
// any_completion_handler cannot be posted through its own executor.)
template <class Signature> class ErasedHandler;

template <class... Args> class ErasedHandler<void(Args...)> {
public:
  using executor_type = boost::asio::any_io_executor;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  template <class Handler>
  ErasedHandler(Handler handler, const executor_type& fallback)
      : executor_(boost::asio::get_associated_executor(handler, fallback)),
        slot_(boost::asio::get_associated_cancellation_slot(handler)), call_(std::move(handler)) {}

  [[nodiscard]] executor_type get_executor() const noexcept { return executor_; }
  [[nodiscard]] cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  void operator()(Args... args) {
    auto call = std::move(call_);
    call(std::move(args)...);
  }

private:
  executor_type executor_;
  cancellation_slot_type slot_;
  std::move_only_function<void(Args...)> call_;
};

using ByteHandler = ErasedHandler<void(boost::system::error_code, std::size_t)>;

// The buffers of one gathered write, held by value (the operation below keeps its own
// copy): the first 16 that are not empty. A write may take fewer bytes than offered, as
// any write_some may, and the composed writes offer the rest again.
class GatheredBuffers {
public:
  template <class Buffers> explicit GatheredBuffers(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count_ < items_.size(); ++it) {
      const boost::asio::const_buffer buffer(*it);
      if (buffer.size() != 0) {
        items_[count_++] = buffer;
      }
    }
  }
  [[nodiscard]] const boost::asio::const_buffer* begin() const { return items_.data(); }
  [[nodiscard]] const boost::asio::const_buffer* end() const { return items_.data() + count_; }

private:
  std::array<boost::asio::const_buffer, 16> items_{};
  std::size_t count_ = 0;
};

class ErasedByteStream {
public:
  using executor_type = boost::asio::any_io_executor;

  ErasedByteStream() = default;
  ErasedByteStream(const ErasedByteStream&) = delete;
  ErasedByteStream& operator=(const ErasedByteStream&) = delete;
  virtual ~ErasedByteStream() = default;

  virtual executor_type get_executor() = 0;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    // The parsers above offer one buffer; the first that is not empty is read.
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() != 0) {
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          read_some(buffer, ByteHandler(std::move(handler), get_executor()));
        },
        token, first);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const GatheredBuffers& gathered) {
          write_some(gathered, ByteHandler(std::move(handler), get_executor()));
        },
        token, GatheredBuffers(buffers));
  }

private:
  virtual void read_some(boost::asio::mutable_buffer buffer, ByteHandler handler) = 0;
  virtual void write_some(const GatheredBuffers& buffers, ByteHandler handler) = 0;
};

} // namespace kestrum
