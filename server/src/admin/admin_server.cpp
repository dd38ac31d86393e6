#include "admin/admin_server.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "admin/admin_accept.hpp"
#include "async/erased_byte_stream.hpp"
#include "async/race.hpp"
#include "async/task_group.hpp"
#include "async/watch_value.hpp"
#include "core/diagnostic_line.hpp"
#include "documents/admin_api/request_body.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr auto kRequestTimeout = 30s;
constexpr auto kConnectionsDeadline = 2s;
constexpr auto kAcceptRetryDelay = 1s;
constexpr auto kDrainTime = 1s;
// Enough for a refused body a few times the default limit: a client still sending it
// when the connection closed would get a reset instead of the answer.
constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;

// Holds one of the permits of non-loopback connections while a connection is open.
class RemoteSlot {
public:
  RemoteSlot() = default;
  explicit RemoteSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  RemoteSlot(RemoteSlot&& other) noexcept : count_(std::move(other.count_)) {}
  RemoteSlot& operator=(RemoteSlot&& other) noexcept {
    release();
    count_ = std::move(other.count_);
    return *this;
  }
  ~RemoteSlot() { release(); }

private:
  void release() noexcept {
    if (count_) {
      count_->fetch_sub(1);
      count_.reset();
    }
  }

  std::shared_ptr<std::atomic<std::size_t>> count_;
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// A connection's bytes for the HTTP stack below (see async/erased_byte_stream.hpp), with
// the TCP stream under them and the hand-over for their kind of stream.
class AdminByteStream : public ErasedByteStream {
public:
  executor_type get_executor() override { return transport_.get_executor(); }
  // The TCP stream under it: its time limit, its shutdown.
  beast::tcp_stream& transport() { return transport_; }

  // Hands the connection to the answer's hand-over for its kind of stream; false when
  // the answer has none for it. After a hand-over this object must not be used.
  virtual asio::awaitable<bool>
  take_over(AdminResponse& answer, http::request<http::string_body> request) = 0;

protected:
  explicit AdminByteStream(beast::tcp_stream& transport) : transport_(transport) {}

private:
  beast::tcp_stream& transport_;
};

class PlainByteStream final : public AdminByteStream {
public:
  explicit PlainByteStream(beast::tcp_stream& stream) : AdminByteStream(stream) {}

  asio::awaitable<bool> take_over(AdminResponse& answer,
                                  http::request<http::string_body> request) override {
    if (!answer.hand_over) {
      co_return false;
    }
    const AdminHandOver hand_over = std::move(answer.hand_over);
    co_await hand_over(std::move(transport()), std::move(request));
    co_return true;
  }

private:
  void read_some(asio::mutable_buffer buffer, ByteHandler handler) override {
    transport().async_read_some(buffer, std::move(handler));
  }
  void write_some(const GatheredBuffers& buffers, ByteHandler handler) override {
    transport().async_write_some(buffers, std::move(handler));
  }
};

class TlsByteStream final : public AdminByteStream {
public:
  explicit TlsByteStream(TlsStream& stream)
      : AdminByteStream(beast::get_lowest_layer(stream)), stream_(stream) {}

  asio::awaitable<bool> take_over(AdminResponse& answer,
                                  http::request<http::string_body> request) override {
    if (!answer.tls_hand_over) {
      co_return false;
    }
    const AdminTlsHandOver hand_over = std::move(answer.tls_hand_over);
    co_await hand_over(std::move(stream_), std::move(request));
    co_return true;
  }

private:
  void read_some(asio::mutable_buffer buffer, ByteHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void write_some(const GatheredBuffers& buffers, ByteHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }

  TlsStream& stream_;
};

class StreamSink final : public AdminChunkSink {
public:
  explicit StreamSink(AdminByteStream& stream) : stream_(stream) {}

  asio::awaitable<bool> write(std::string_view chunk) override {
    if (chunk.empty()) {
      co_return true; // an empty chunk would end the body
    }
    stream_.transport().expires_after(kRequestTimeout);
    auto [error, written] = co_await asio::async_write(
        stream_, http::make_chunk(asio::buffer(chunk.data(), chunk.size())),
        asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return !error;
  }

private:
  AdminByteStream& stream_;
};

template <class Body>
void fill_header(http::response<Body>& response, const AdminResponse& answer, bool keep_alive) {
  for (const auto& [name, value] : answer.headers) {
    response.insert(name, value);
  }
  // No page elsewhere may show the administration page or an API answer in a frame
  // (clickjacking); the page's own policy carries the same directive.
  if (!answer.header("content-security-policy")) {
    response.insert("content-security-policy", "frame-ancestors 'none'");
  }
  if (!answer.header("x-frame-options")) {
    response.insert("x-frame-options", "DENY");
  }
  response.keep_alive(keep_alive);
}

template <class Message>
asio::awaitable<bool> send(AdminByteStream& stream, Message& message) {
  stream.transport().expires_after(kRequestTimeout);
  auto [error, written] =
      co_await http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
  (void)written;
  co_return !error;
}

// Writes `answer`; false when the connection is to end.
asio::awaitable<bool> write_answer(AdminByteStream& stream, AdminResponse& answer,
                                   unsigned version, bool head, bool keep_alive) {
  const auto status = static_cast<http::status>(answer.status);
  if (answer.stream && !head) {
    http::response<http::empty_body> response(status, version);
    fill_header(response, answer, keep_alive);
    response.chunked(true);
    http::response_serializer<http::empty_body> serializer(response);
    stream.transport().expires_after(kRequestTimeout);
    auto [error, written] = co_await http::async_write_header(stream, serializer,
                                                              asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (error) {
      co_return false;
    }
    StreamSink sink(stream);
    const AdminBodyStream body = std::move(answer.stream);
    co_await body(sink);
    stream.transport().expires_after(kRequestTimeout);
    auto [end_error, end_written] = co_await asio::async_write(
        stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
    (void)end_written;
    co_return !end_error && keep_alive;
  }
  const std::string_view bytes = !answer.static_body.empty() ? answer.static_body
                                                             : std::string_view(answer.body);
  if (head || answer.status == 204 || answer.status == 304) {
    // Headers only; a HEAD tells the length GET would send, a 204 carries none.
    http::response<http::empty_body> response(status, version);
    fill_header(response, answer, keep_alive);
    if (head && answer.status != 204) {
      response.content_length(bytes.size());
    }
    co_return co_await send(stream, response) && keep_alive;
  }
  if (!answer.static_body.empty()) {
    http::response<http::span_body<const char>> response(status, version);
    fill_header(response, answer, keep_alive);
    response.body() = {answer.static_body.data(), answer.static_body.size()};
    response.prepare_payload();
    co_return co_await send(stream, response) && keep_alive;
  }
  http::response<http::string_body> response(status, version);
  fill_header(response, answer, keep_alive);
  response.body() = std::move(answer.body);
  response.prepare_payload();
  co_return co_await send(stream, response) && keep_alive;
}

// The body of a streamed route, read from the connection as the handler asks for it.
class ConnectionBodyStream final : public AdminRequestBodyStream {
public:
  ConnectionBodyStream(AdminByteStream& stream, beast::flat_buffer& buffer,
                       http::request_parser<http::buffer_body>& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  asio::awaitable<std::expected<std::size_t, boost::system::error_code>>
  read_some(std::span<char> into) override {
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = into.data();
      body.size = into.size();
      stream_.transport().expires_after(kRequestTimeout);
      // One read at a time: the bytes that arrived go to the handler at once, instead of
      // waiting until they fill its buffer.
      auto [error, ignored] = co_await http::async_read_some(stream_, buffer_, parser_,
                                                             asio::as_tuple(asio::use_awaitable));
      (void)ignored;
      if (error && error != http::error::need_buffer) {
        co_return std::unexpected(error);
      }
      const std::size_t got = into.size() - body.size;
      if (got != 0) {
        co_return got;
      }
    }
    co_return std::size_t{0};
  }

private:
  AdminByteStream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
};

// The status of the answer to a request that cannot be read, sent before the connection
// closes: 414 when the head limit was reached before the request line ended
// (`request_line_read` false), 431 when it was reached after, 400 for any other malformed
// head or body. None when the peer went, stalled or closed between requests: no one is
// left to read an answer.
std::optional<unsigned> malformed_request_status(const boost::system::error_code& error,
                                                 bool request_line_read) {
  if (error.category() != http::make_error_code(http::error::bad_method).category()) {
    return std::nullopt;
  }
  switch (static_cast<http::error>(error.value())) {
  case http::error::end_of_stream:
  case http::error::partial_message:
    return std::nullopt;
  case http::error::header_limit:
    return request_line_read ? 431u : 414u;
  default:
    return 400u;
  }
}

std::string_view malformed_request_code(unsigned status) {
  switch (status) {
  case 414:
    return "request_line_too_long";
  case 431:
    return "request_headers_too_large";
  default:
    return "bad_request";
  }
}

// Answers a request that cannot be read; the connection ends after it.
asio::awaitable<void> refuse_malformed(AdminByteStream& stream, unsigned status) {
  AdminResponse answer = AdminResponse::error(status, malformed_request_code(status));
  (void)co_await write_answer(stream, answer, 11, false, false);
}

// One request of a streamed route: the handler reads the body; false when the
// connection is to end (also when the handler left some of the body unread).
asio::awaitable<bool> serve_streamed_request(AdminByteStream& stream, beast::flat_buffer& buffer,
                                             http::request_parser<http::string_body>& header,
                                             const AdminRouter& router, AdminRequest request,
                                             AdminPeerAddress peer) {
  http::request_parser<http::buffer_body> parser(std::move(header));
  parser.body_limit(boost::none);
  auto& message = parser.get();
  request.method = std::string(message.method_string());
  request.headers = static_cast<const http::fields&>(message);
  request.peer = std::move(peer);
  const bool head = message.method() == http::verb::head;
  const unsigned version = message.version();
  const bool keep_alive_asked = message.keep_alive();
  ConnectionBodyStream body(stream, buffer, parser);
  request.body_stream = &body;
  AdminResponse answer = co_await router.handle(std::move(request));
  const bool keep_alive = keep_alive_asked && parser.is_done();
  co_return co_await write_answer(stream, answer, version, head, keep_alive);
}

// The Host rule of RFC 9112, section 3.2: an HTTP/1.1 request names its Host once; an
// HTTP/1.0 one may leave it out (the loopback check then goes by the peer alone). One
// Host only, because a proxy in front that goes by another Host line than this server
// would route the request one way and have it judged another; a present Host must be
// readable, because an unreadable one would be judged as if none had been sent.
bool host_field_acceptable(const http::request<http::string_body>& message) {
  const std::size_t hosts = message.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && message.version() >= 11)) {
    return false;
  }
  return hosts == 0 || admin_api::is_visible_header_text(message[http::field::host]);
}

// Serves requests on `stream` until the peer or a failure ends the connection.
// True when the connection was handed over (the stream is then gone).
asio::awaitable<bool> serve_requests(AdminByteStream& stream, const AdminRouter& router,
                                     const AdminPeerAddress& peer) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // The head alone is limited here. A declared length is judged after the head, by
    // the route's own limit (none for a streamed body): with Beast's default of 1 MiB in
    // force, a longer declared body would fail the head read and get no answer at all.
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    stream.transport().expires_after(kRequestTimeout);
    auto [header_error, header_bytes] = co_await http::async_read_header(
        stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)header_bytes;
    if (header_error) {
      // The parser fills in the target once the request line is complete.
      const bool request_line_read = !parser.get().target().empty();
      if (const auto status = malformed_request_status(header_error, request_line_read)) {
        co_await refuse_malformed(stream, *status);
      }
      break;
    }
    if (!host_field_acceptable(parser.get())) {
      co_await refuse_malformed(stream, 400);
      break;
    }
    AdminRequest request;
    const std::string_view target = parser.get().target();
    const std::size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) {
      request.query = std::string(target.substr(question + 1));
    }
    if (router.streams_body(request.path)) {
      const bool kept = co_await serve_streamed_request(stream, buffer, parser, router,
                                                        std::move(request), peer);
      if (!kept) {
        break;
      }
      continue;
    }
    request.body_limit = router.body_limit(request.path);
    // The parser checks a declared length against its limit only while reading the
    // header, so a declared length past the route's limit is caught here.
    parser.body_limit(request.body_limit);
    if (const auto declared = parser.content_length(); declared && *declared > request.body_limit) {
      request.body_limit_exceeded = true;
    } else if (!parser.is_done()) {
      auto [body_error, body_bytes] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)body_bytes;
      if (body_error == http::error::body_limit) {
        request.body_limit_exceeded = true;
      } else if (body_error) {
        if (const auto status = malformed_request_status(body_error, true)) {
          co_await refuse_malformed(stream, *status);
        }
        break;
      }
    }
    auto& message = parser.get();
    request.method = std::string(message.method_string());
    request.headers = static_cast<const http::fields&>(message);
    request.body = std::move(message.body());
    request.peer = peer;
    const bool head = message.method() == http::verb::head;
    const bool keep_alive = message.keep_alive() && !request.body_limit_exceeded;
    const unsigned version = message.version();
    AdminResponse answer = co_await router.handle(std::move(request));
    if (answer.hands_over()) {
      // A hand-over only for the other kind of connection ends this one here.
      co_return co_await stream.take_over(answer, parser.release());
    }
    if (!co_await write_answer(stream, answer, version, head, keep_alive)) {
      break;
    }
  }
  co_return false;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const AdminRouter> router,
                                       AdminPeerAddress peer, RemoteSlot slot) {
  (void)slot;
  beast::tcp_stream stream(std::move(socket));
  PlainByteStream bytes(stream);
  if (co_await serve_requests(bytes, *router, peer)) {
    co_return;
  }
  boost::system::error_code ignored;
  (void)stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Reads what the peer still sends (a refused body) for a moment before closing, so
  // the close does not reset the connection before the peer has read the answer. The
  // bytes are thrown away as they come.
  std::array<char, 4096> drain{};
  std::size_t drained = 0;
  stream.expires_after(kDrainTime);
  while (drained < kDrainLimit) {
    auto [error, read] =
        co_await stream.async_read_some(asio::buffer(drain), asio::as_tuple(asio::use_awaitable));
    if (error) {
      break;
    }
    drained += read;
  }
}

// One of the listener's handshake permits, given back when the handshake ends.
class HandshakePermit {
public:
  explicit HandshakePermit(std::shared_ptr<std::atomic<std::size_t>> free) : free_(std::move(free)) {}
  HandshakePermit(HandshakePermit&& other) noexcept : free_(std::move(other.free_)) {}
  HandshakePermit& operator=(HandshakePermit&&) = delete;
  ~HandshakePermit() { release(); }

  void release() noexcept {
    if (free_) {
      free_->fetch_add(1);
      free_.reset();
    }
  }

  // Takes a permit without waiting; none when all are in use.
  static std::optional<HandshakePermit> try_take(const std::shared_ptr<std::atomic<std::size_t>>& free) {
    std::size_t count = free->load();
    while (count != 0) {
      if (free->compare_exchange_weak(count, count - 1)) {
        return HandshakePermit(free);
      }
    }
    return std::nullopt;
  }

private:
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

// The TLS handshake under its time limit, then the requests; a failed or late
// handshake closes the connection without a word.
asio::awaitable<void> serve_tls_connection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                           std::shared_ptr<const AdminRouter> router,
                                           AdminPeerAddress peer, HandshakePermit permit,
                                           RemoteSlot slot, std::chrono::milliseconds limit) {
  (void)slot;
  TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
  beast::get_lowest_layer(stream).expires_after(limit);
  auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                  asio::as_tuple(asio::use_awaitable));
  permit.release();
  if (error) {
    co_return;
  }
  peer.tls = true;
  TlsByteStream bytes(stream);
  if (co_await serve_requests(bytes, *router, peer)) {
    co_return; // the stream was moved to the hand-over
  }
  boost::system::error_code ignored;
  (void)bytes.transport().socket().shutdown(tcp::socket::shutdown_send, ignored);
}



bool peer_gave_up(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
         error == asio::error::connection_refused;
}

std::int64_t unix_now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

asio::awaitable<AdminServerResult> accept_connections(tcp::acceptor& listener,
                                                      std::shared_ptr<const AdminRouter> router,
                                                      AdminAcceptInputs inputs,
                                                      TaskGroup& connections) {
  const auto remote_open = std::make_shared<std::atomic<std::size_t>>(0);
  const auto handshakes_free = std::make_shared<std::atomic<std::size_t>>(kAdminHandshakePermits);
  for (;;) {
    auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!error && inputs.inject_accept_error) {
      error = inputs.inject_accept_error();
    }
    if (error == asio::error::operation_aborted) {
      co_return AdminServerResult();
    }
    if (error) {
      if (peer_gave_up(error)) {
        continue;
      }
      // Whatever else went wrong, the listener is kept: the administration page is how
      // an operator sees and mends the rest.
      DiagnosticLine("KESTRUM_ADMIN_ACCEPT_DEGRADED").field("error", error.message()).emit();
      asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptRetryDelay);
      auto [wait_error] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (wait_error) {
        co_return AdminServerResult();
      }
      continue;
    }
    boost::system::error_code peer_error;
    const tcp::endpoint remote = socket.remote_endpoint(peer_error);
    if (peer_error) {
      continue;
    }
    const AdminExposure exposure =
        inputs.access ? inputs.access->snapshot().exposure : AdminExposure::Loopback;
    const AdminHttpsRecord https = inputs.https ? inputs.https->snapshot() : AdminHttpsRecord{};
    const AdminAcceptDecision decision =
        inputs.decide ? inputs.decide(remote.address())
                      : decide_admin_accept(exposure, remote.address(), https, unix_now());
    if (decision == AdminAcceptDecision::Close) {
      continue;
    }
    RemoteSlot slot;
    if (!is_loopback_admin_peer(remote.address())) {
      if (remote_open->fetch_add(1) >= kAdminRemoteConnectionLimit) {
        remote_open->fetch_sub(1);
        continue;
      }
      slot = RemoteSlot(remote_open);
    }
    if (decision == AdminAcceptDecision::Plain) {
      connections.spawn("admin-connection", [&socket, &router, &remote, &slot](const auto&) {
        return serve_connection(std::move(socket), router, AdminPeerAddress{remote, false},
                                std::move(slot));
      });
      continue;
    }
    // Excess handshakes are refused at once, never queued, so silent peers cannot hold
    // up the listener.
    auto permit = HandshakePermit::try_take(handshakes_free);
    std::shared_ptr<asio::ssl::context> tls = https.installed ? https.installed->tls : nullptr;
    if (!permit || !tls) {
      continue;
    }
    connections.spawn("admin-tls-connection", [&](const auto&) {
      return serve_tls_connection(std::move(socket), tls, router, AdminPeerAddress{remote, true},
                                  std::move(*permit), std::move(slot), inputs.handshake_limit);
    });
  }
}

} // namespace

asio::awaitable<AdminServerResult> run_admin_server(tcp::acceptor listener,
                                                    std::shared_ptr<const AdminRouter> router,
                                                    std::shared_ptr<AdminStopWatch> stop,
                                                    AdminAcceptInputs accept) {
  using namespace kestrum::race_operators;
  // The connections get strands of the runtime itself, not of this task's strand, so
  // they do not run one at a time.
  TaskGroup connections(listener.get_executor());
  auto ended = co_await (accept_connections(listener, router, std::move(accept), connections) ||
                         wait_until_true(std::move(stop)));
  boost::system::error_code ignored;
  (void)listener.close(ignored);
  (void)co_await connections.shutdown(kConnectionsDeadline);
  if (ended.index() == 0) {
    co_return std::get<0>(std::move(ended));
  }
  co_return AdminServerResult();
}

} // namespace kestrum
