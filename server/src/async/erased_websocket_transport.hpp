#pragma once

// ErasedWebsocketTransport: the connection under a WebSocket, plain TCP or TLS over it,
// behind one type (see erased_byte_stream.hpp), so that the WebSocket's operations are
// compiled once instead of once per kind of stream. `Lowest` is the layer both kinds
// end in (a TCP stream or socket); the WebSocket's closing handshake ends the connection
// as it would end the stream inside, and a failed operation closes the lowest layer.

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "async/erased_byte_stream.hpp"

namespace kestrum {

template <class Lowest> class ErasedWebsocketTransport : public ErasedByteStream {
public:
  using TeardownHandler = ErasedHandler<void(boost::system::error_code)>;

  executor_type get_executor() override { return lowest().get_executor(); }
  // The layer under the stream: its time limit, its socket.
  virtual Lowest& lowest() = 0;
  // Ends the connection as the WebSocket's closing handshake ends it for its kind of stream.
  virtual void teardown(boost::beast::role_type role, TeardownHandler handler) = 0;
};

// Found by the WebSocket stream (by argument-dependent lookup) when it closes.
template <class Lowest, class Handler>
void async_teardown(boost::beast::role_type role, ErasedWebsocketTransport<Lowest>& transport,
                    Handler&& handler) {
  using TeardownHandler = typename ErasedWebsocketTransport<Lowest>::TeardownHandler;
  transport.teardown(role,
                     TeardownHandler(std::forward<Handler>(handler), transport.get_executor()));
}

// Found the same way when a failed operation drops the connection. A Beast stream closes
// without errors and also stops its timer; a socket's close error is of no use here.
template <class Lowest> void beast_close_socket(ErasedWebsocketTransport<Lowest>& transport) {
  Lowest& lowest = transport.lowest();
  if constexpr (requires(Lowest& layer, boost::system::error_code& error) { layer.close(error); }) {
    boost::system::error_code ignored;
    (void)lowest.close(ignored);
  } else {
    lowest.close();
  }
}

// The transport over `Stream`, which it owns: `Lowest` itself or a TLS stream over it.
template <class Lowest, class Stream>
class ErasedWebsocketTransportOver final : public ErasedWebsocketTransport<Lowest> {
public:
  using TeardownHandler = typename ErasedWebsocketTransport<Lowest>::TeardownHandler;

  explicit ErasedWebsocketTransportOver(Stream stream) : stream_(std::move(stream)) {}

  Lowest& lowest() override { return boost::beast::get_lowest_layer(stream_); }
  void teardown(boost::beast::role_type role, TeardownHandler handler) override {
    // The overloads for TLS streams are Beast's, found through the role's namespace.
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream_, std::move(handler));
  }

private:
  void read_some(boost::asio::mutable_buffer buffer, ByteHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void write_some(const GatheredBuffers& buffers, ByteHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }

  Stream stream_;
};

} // namespace kestrum
