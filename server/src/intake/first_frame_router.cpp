#include "intake/first_frame_router.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <chrono>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "intake/socket_state.hpp"
#include "intake/stop_race.hpp"
#include "links/frames/link_login.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {

namespace asio = boost::asio;
using asio::ip::tcp;
using protocol::MessageType;
using protocol::wire;

namespace {

constexpr std::string_view kRawHelloPrefix = "VQS1";
constexpr char kRawHelloClient = 'C';

SessionError framing() { return SessionError::rejected(ProtocolRejection::Framing); }
SessionError malformed() { return SessionError::rejected(ProtocolRejection::MalformedLogin); }

SessionError read_failure(const boost::system::error_code& error) {
  return error == asio::error::eof ? SessionError::of(SessionError::Kind::PeerClosed)
                                   : SessionError::of(SessionError::Kind::Io);
}

// The least room a read of a frame's bytes makes in the string it appends to.
constexpr std::size_t kFirstReadRoom = 512;

// Reads exactly `count` bytes and appends them to `into`. The room each read makes grows
// with what came (kFirstReadRoom, then as much again as `into` holds), never to `count`
// at once: a peer that announces a long frame and sends little of it holds little more
// than what it sent. On a failure `into` keeps the bytes that came.
asio::awaitable<boost::system::error_code> read_exactly(tcp::socket& stream, std::string& into,
                                                        std::size_t count) {
  std::size_t left = count;
  while (left != 0) {
    const std::size_t start = into.size();
    const std::size_t room = std::min(left, std::max(kFirstReadRoom, start));
    into.resize(start + room);
    auto [error, got] = co_await stream.async_read_some(asio::buffer(into.data() + start, room),
                                                        asio::as_tuple(asio::use_awaitable));
    into.resize(start + got);
    left -= got;
    if (error) {
      co_return error;
    }
  }
  co_return boost::system::error_code{};
}

// Reads with Asio's composed read: the reader of a first frame read on its own. It never
// reads ahead, so it has nothing left over.
struct PlainFrameReader {
  tcp::socket& stream;
  asio::awaitable<boost::system::error_code> read(std::string& into, std::size_t count,
                                                  bool /*may_read_ahead*/) {
    return read_exactly(stream, into, count);
  }
};

// Reads a connection's first frame while watching the stop watch and the login deadline
// on one bell: the socket's receive, a change of the watch and the deadline timer ring
// it, and the reader looks at each of them in that order (stop, deadline, socket) before
// it waits again. No task is started per wait, so a connection that has not sent its
// first frame costs one small coroutine and this record. `ended` says why a read stopped
// early (the read then answers operation_aborted).
//
// A read waits with Asio's own receive, not a readiness wait: a receive starts with a
// read of its own and, when that finds nothing, waits without touching the socket's poll
// registration (a readiness wait re-registers it). Right behind bytes that came, the
// reader reads at once instead (the rest of the frame is nearly always there). A read
// that may read ahead takes what the socket holds, up to a small buffer, so a short
// frame's body and what a client wrote behind it come in one read; what it brought beyond
// the frame is `left_over()`, the stream's next bytes.
class WatchedFrameReader {
public:
  WatchedFrameReader(tcp::socket& stream, WatchValue<bool>& watch,
                     const asio::any_io_executor& executor)
      : stream_(stream), watch_(watch), bell_(std::shared_ptr<WakeBell>(new WakeBell(executor))),
        subscription_(watch.subscribe_with(bell_)), timer_(executor) {}
  WatchedFrameReader(const WatchedFrameReader&) = delete;
  WatchedFrameReader& operator=(const WatchedFrameReader&) = delete;
  ~WatchedFrameReader() {
    boost::system::error_code ignored;
    if (receive_->pending.load(std::memory_order_acquire)) {
      (void)stream_.cancel(ignored);
    }
    if (!keep_non_blocking_) {
      set_user_non_blocking(stream_, was_non_blocking_);
    }
  }

  // The socket stays non-blocking after the read: the plain session, which reads and
  // writes it that way, takes it over (a restore and its undo would be two system calls
  // of every login).
  void keep_non_blocking() noexcept { keep_non_blocking_ = true; }

  // Arms the deadline; none never elapses.
  void start(std::optional<std::chrono::steady_clock::time_point> deadline) {
    was_non_blocking_ = stream_.non_blocking();
    set_user_non_blocking(stream_, true);
    deadline_ = deadline;
    if (deadline_) {
      timer_.expires_at(*deadline_);
      timer_.async_wait([bell = bell_](const boost::system::error_code& error) {
        if (!error) {
          bell->ring();
        }
      });
    }
  }

  // A change of the watch (or its end), or the watch already true: the stop.
  [[nodiscard]] bool stop_seen() {
    return subscription_.poll() != WatchPoll::Unchanged || watch_.get();
  }

  // Appends exactly `count` bytes of the stream to `into`. With `may_read_ahead`, a read
  // may bring more, kept for left_over().
  asio::awaitable<boost::system::error_code> read(std::string& into, std::size_t count,
                                                  bool may_read_ahead) {
    std::size_t done = take_left_over(into, count);
    while (done < count) {
      if (stop_seen()) {
        ended = RaceEnd::Stopped;
        co_return asio::error::operation_aborted;
      }
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
        ended = RaceEnd::Elapsed;
        co_return asio::error::operation_aborted;
      }
      if (receive_->pending.load(std::memory_order_acquire)) {
        co_await bell_->wait_in_place();
        continue;
      }
      if (receive_->done) {
        receive_->done = false;
        if (receive_->error) {
          co_return receive_->error;
        }
        into.append(receive_->bytes.data(), receive_->count);
        done += receive_->count;
        bytes_came_ = true;
        continue;
      }
      const std::size_t need = count - done;
      if (std::exchange(bytes_came_, false)) {
        // Right behind bytes that came, the rest of a frame is nearly always there: read
        // at once, without a receive's turn through the loop.
        boost::system::error_code error;
        const std::size_t got = read_now(into, need, may_read_ahead, error);
        if (!error) {
          done += got;
          bytes_came_ = true;
          continue;
        }
        if (error != asio::error::would_block && error != asio::error::try_again) {
          co_return error;
        }
      }
      // The receive waits for the next bytes only: it takes a few, and the reads right
      // behind it take the rest, so a connection that waits holds no room for the bytes
      // a header announced and has not sent.
      const std::size_t wanted = std::min(need, receive_->bytes.size());
      receive_->pending.store(true, std::memory_order_release);
      stream_.async_receive(asio::buffer(receive_->bytes.data(), wanted),
                            [bell = bell_, receive = receive_](const boost::system::error_code& error,
                                                               std::size_t got) {
                              receive->error = error;
                              receive->count = got;
                              receive->done = true;
                              receive->pending.store(false, std::memory_order_release);
                              bell->ring();
                            });
    }
    co_return boost::system::error_code{};
  }

  // The bytes a read brought beyond what it was asked for.
  [[nodiscard]] std::string_view left_over() const noexcept {
    return std::string_view(left_over_).substr(left_over_begin_);
  }

  std::optional<RaceEnd> ended;

private:
  // What the pending receive fills; shared with its handler, which may run after the
  // reader is gone (a cancelled receive).
  struct Receive {
    std::atomic<bool> pending{false};
    bool done = false; // the handler ran and its result waits for the reader
    boost::system::error_code error;
    std::size_t count = 0;
    std::array<char, 16> bytes{}; // a header's worth and a little more
  };

  // The most a read that may read ahead takes at once.
  static constexpr std::size_t kReadAhead = 512;
  // The most any other read takes at once: a whole frame at the protocol's largest.
  static constexpr std::size_t kReadRoom = 65536 + protocol::kFrameHeaderSize;

  // Reads what the socket holds now, up to `need` bytes into `into` (with
  // `may_read_ahead` and a short need, up to kReadAhead, the rest kept as left over).
  // The read lands in a buffer of the thread's and `into` grows by what came only.
  std::size_t read_now(std::string& into, std::size_t need, bool may_read_ahead,
                       boost::system::error_code& error) {
    if (may_read_ahead && need < kReadAhead) {
      thread_local std::array<char, kReadAhead> room;
      const std::size_t got = stream_.read_some(asio::buffer(room), error);
      if (error) {
        return 0;
      }
      const std::size_t taken = std::min(got, need);
      into.append(room.data(), taken);
      left_over_.assign(room.data() + taken, got - taken);
      left_over_begin_ = 0;
      return taken;
    }
    // Made at a thread's first long read; its pages are touched only as far as reads go.
    thread_local const std::unique_ptr<char[]> room(new char[kReadRoom]);
    const std::size_t got =
        stream_.read_some(asio::buffer(room.get(), std::min(need, kReadRoom)), error);
    if (error) {
      return 0;
    }
    into.append(room.get(), got);
    return got;
  }

  std::size_t take_left_over(std::string& into, std::size_t most) {
    const std::string_view ahead = left_over().substr(0, most);
    into.append(ahead);
    left_over_begin_ += ahead.size();
    return ahead.size();
  }

  tcp::socket& stream_;
  WatchValue<bool>& watch_;
  // Made apart from its control block: the watch keeps a weak entry of every bell until
  // a sweep, and a bell made with make_shared would keep its whole room with that entry,
  // long after the first frame, while the sessions behind it live on.
  std::shared_ptr<WakeBell> bell_;
  WatchSubscription<bool> subscription_;
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::shared_ptr<Receive> receive_ = std::make_shared<Receive>();
  std::string left_over_;
  std::size_t left_over_begin_ = 0;
  bool bytes_came_ = false; // the last read brought bytes: the next one reads at once
  bool was_non_blocking_ = false;
  bool keep_non_blocking_ = false;
};

std::uint16_t little_endian_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

std::uint16_t big_endian_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

bool is_big_endian_preamble_header(std::string_view header) {
  return static_cast<unsigned char>(header[2]) == 0x03 &&
         static_cast<unsigned char>(header[3]) == 0x98;
}

void count_received(const OpenNapListenerContext& context, std::uint64_t bytes) {
  if (context.activity) {
    context.activity->received_bytes.add(bytes);
  }
}

std::optional<tcp::endpoint> local_address(const AcceptedConnection& connection) {
  if (connection.local) {
    return connection.local;
  }
  boost::system::error_code error;
  auto local = connection.stream.local_endpoint(error);
  if (error) {
    return std::nullopt;
  }
  return local;
}

std::optional<tcp::endpoint> peer_address(const AcceptedConnection& connection) {
  if (connection.peer) {
    return connection.peer;
  }
  boost::system::error_code error;
  auto peer = connection.stream.remote_endpoint(error);
  if (error) {
    return std::nullopt;
  }
  return peer;
}

// Whether `login` is a link login (the link acceptance parses it again).
bool is_link_login(const protocol::Frame& login) {
  return parse_link_login(login, false).has_value();
}

asio::awaitable<SessionError> route_legacy_link(AcceptedConnection& connection) {
  // A server that accepts no links ends the opener at once: its login frame is not
  // waited for.
  if (!connection.link_acceptor) {
    co_return SessionError::wrong_message_type(wire(MessageType::ServerLinkLogin));
  }
  auto read = read_big_endian_frame(connection.stream, connection.context.max_payload);
  auto raced = co_await race_stop(*connection.shutdown_watch, connection.context.login_timeout(),
                                  std::move(read));
  if (const auto* end = std::get_if<RaceEnd>(&raced)) {
    co_return SessionError::of(*end == RaceEnd::Stopped ? SessionError::Kind::Shutdown
                                                        : SessionError::Kind::LoginTimeout);
  }
  auto& login = std::get<1>(raced);
  if (!login) {
    co_return login.error();
  }
  if (!is_link_login(*login)) {
    co_return malformed();
  }
  count_received(connection.context, login->payload.size() + protocol::kFrameHeaderSize);
  const auto timeout_ms = connection.context.login_timeout_ms->load();
  LinkLoginStart start{std::move(connection.stream), SettingsDuration::from_millis(timeout_ms),
                       std::move(*login), connection.shutdown_watch, true};
  co_return co_await connection.link_acceptor->accept_server_link(std::move(start));
}

asio::awaitable<SessionError> route_server_link(AcceptedConnection& connection,
                                                protocol::Frame login) {
  if (!is_link_login(login)) {
    co_return malformed();
  }
  if (!connection.link_acceptor) {
    co_return SessionError::wrong_message_type(wire(MessageType::ServerLinkLogin));
  }
  const auto timeout_ms = connection.context.login_timeout_ms->load();
  LinkLoginStart start{std::move(connection.stream), SettingsDuration::from_millis(timeout_ms),
                       std::move(login), connection.shutdown_watch, false};
  co_return co_await connection.link_acceptor->accept_server_link(std::move(start));
}

asio::awaitable<SessionError> route_guild_peer(AcceptedConnection& connection,
                                               FirstFrame first) {
  if (first.raw_bytes.size() != first.frame.payload.size() + protocol::kFrameHeaderSize) {
    boost::system::error_code ignored;
    (void)connection.stream.shutdown(tcp::socket::shutdown_send, ignored);
    co_return malformed();
  }
  GuildHelloStart start{std::move(connection.stream), std::move(first.frame)};
  co_await connection.guild_runtime->accept_guild_peer(std::move(start));
  co_return SessionError::of(SessionError::Kind::PeerClosed);
}

asio::awaitable<SessionError> ended_with(SessionError error) { co_return error; }

// Not a coroutine: the start moves into the session's own frame, so nothing of the
// route (its start, the peer's addresses) lives on beside the session for its whole life.
asio::awaitable<SessionError> route_plain_session(AcceptedConnection& connection,
                                                  std::string replay) {
  const std::optional<tcp::endpoint> peer = peer_address(connection);
  if (!peer) {
    return ended_with(SessionError::of(SessionError::Kind::Io));
  }
  const auto local = local_address(connection);
  const auto intake = connection.context.intakes->client_sessions;
  // The context moves on with the connection: the router keeps no copy for the session's
  // whole life.
  ClientSessionStart start{std::move(connection.stream), std::move(connection.context),
                           std::move(replay),
                           *peer, local, connection.shutdown_watch,
                           std::move(connection.session_events)};
  return intake->serve_open_nap_session(std::move(start));
}

asio::awaitable<SessionError> route_encrypted_stream(AcceptedConnection& connection) {
  const std::optional<tcp::endpoint> peer = peer_address(connection);
  if (!peer) {
    co_return SessionError::of(SessionError::Kind::Io);
  }
  const auto local = local_address(connection);
  auto intake = connection.context.intakes->encrypted_streams;
  EncryptedStreamStart start{std::move(connection.stream), std::move(connection.context), *peer, local,
                             connection.shutdown_watch, std::move(connection.session_events)};
  co_return co_await intake->serve_encrypted_stream(std::move(start));
}

} // namespace

namespace {

// Whether a first frame of this type goes to a plain session whatever its payload and
// whether a guild runs: only then may its read take the bytes behind it, which the
// session replays (the other routes read the stream on their own).
bool always_a_plain_session(std::uint16_t type) noexcept {
  return choose_first_frame_route(type, {}, true) == FirstFrameRoute::PlainSession &&
         choose_first_frame_route(type, {}, false) == FirstFrameRoute::PlainSession;
}

template <class Reader>
asio::awaitable<FirstFrameRead> read_first_frame_with(Reader& stream, std::uint64_t max_payload,
                                                      std::uint64_t max_buffered_bytes,
                                                      bool raw_hello_enabled) {
  std::string raw;
  raw.reserve(protocol::kFrameHeaderSize + 1);
  if (auto error = co_await stream.read(raw, protocol::kFrameHeaderSize, false)) {
    co_return std::unexpected(read_failure(error));
  }
  if (raw_hello_enabled && raw == kRawHelloPrefix) {
    if (auto error = co_await stream.read(raw, 1, false)) {
      co_return std::unexpected(read_failure(error));
    }
    if (raw.back() == kRawHelloClient) {
      co_return RawEncryptedHello{};
    }
  }
  if (is_big_endian_preamble_header(raw)) {
    const std::uint16_t length = big_endian_u16(raw, 0);
    if (length > max_payload) {
      co_return std::unexpected(framing());
    }
    if (auto error = co_await stream.read(raw, length, false)) {
      co_return std::unexpected(read_failure(error));
    }
    protocol::Frame frame{wire(MessageType::LegacyLinkPreamble),
                          protocol::SharedBytes::copy_of(std::string_view(raw).substr(4))};
    co_return FirstFrame{std::move(raw), std::move(frame)};
  }

  constexpr std::uint64_t kSizeMax = std::numeric_limits<std::size_t>::max();
  if (max_payload > kSizeMax || max_buffered_bytes > kSizeMax) {
    co_return std::unexpected(framing());
  }
  auto decoder = protocol::FrameDecoder::create(protocol::FrameLimits{
      static_cast<std::size_t>(max_payload), static_cast<std::size_t>(max_buffered_bytes)});
  if (!decoder) {
    co_return std::unexpected(framing());
  }
  // An oversize header is refused as soon as it is here, before any payload byte is
  // read, as the decoder refuses it.
  const std::size_t length = little_endian_u16(raw, 0);
  if (length > max_payload) {
    co_return std::unexpected(framing());
  }
  const std::size_t have = raw.size() - protocol::kFrameHeaderSize;
  if (have > length) {
    co_return std::unexpected(framing());
  }
  const bool read_ahead = always_a_plain_session(little_endian_u16(raw, 2));
  if (auto error = co_await stream.read(raw, length - have, read_ahead)) {
    co_return std::unexpected(read_failure(error));
  }
  // The decoder is given the frame only once it is whole: while the payload comes, the
  // connection holds no receive block of the decoder's beside the bytes read.
  if (!decoder->feed(raw)) {
    co_return std::unexpected(framing());
  }
  auto decoded = decoder->decode();
  if (!decoded || !*decoded) {
    co_return std::unexpected(framing());
  }
  co_return FirstFrame{std::move(raw), std::move(**decoded)};
}

} // namespace

asio::awaitable<FirstFrameRead> read_first_frame(tcp::socket& stream, std::uint64_t max_payload,
                                                 std::uint64_t max_buffered_bytes,
                                                 bool raw_hello_enabled) {
  PlainFrameReader reader{stream};
  co_return co_await read_first_frame_with(reader, max_payload, max_buffered_bytes,
                                           raw_hello_enabled);
}

asio::awaitable<std::expected<protocol::Frame, SessionError>>
read_big_endian_frame(tcp::socket& stream, std::uint64_t max_payload) {
  const auto io = SessionError::of(SessionError::Kind::Io);
  std::string raw;
  if (auto error = co_await read_exactly(stream, raw, protocol::kFrameHeaderSize)) {
    co_return std::unexpected(io);
  }
  const std::uint16_t length = big_endian_u16(raw, 0);
  if (length > max_payload) {
    co_return std::unexpected(framing());
  }
  const std::uint16_t type = big_endian_u16(raw, 2);
  std::string payload;
  if (auto error = co_await read_exactly(stream, payload, length)) {
    co_return std::unexpected(io);
  }
  co_return protocol::Frame{type, protocol::SharedBytes::freeze(std::move(payload))};
}

FirstFrameRoute choose_first_frame_route(std::uint16_t message_type, std::string_view payload,
                                         bool guild_runtime_present) noexcept {
  if (message_type == wire(MessageType::GuildHello)) {
    return guild_runtime_present ? FirstFrameRoute::GuildPeer : FirstFrameRoute::PlainSession;
  }
  if (message_type == wire(MessageType::CapabilityOffer)) {
    return FirstFrameRoute::TlsOffer;
  }
  // The other types from the guild's block up are a plain session's.
  if (message_type >= wire(MessageType::GuildHello)) {
    return FirstFrameRoute::PlainSession;
  }
  if (message_type == wire(MessageType::LegacyLinkPreamble)) {
    return payload == "00" ? FirstFrameRoute::LegacyLink : FirstFrameRoute::MalformedPreamble;
  }
  if (message_type == wire(MessageType::ServerLinkLogin)) {
    return FirstFrameRoute::ServerLink;
  }
  return FirstFrameRoute::PlainSession;
}

namespace {

// What the first-frame read decided: the route, and the first frame for the routes that
// take it over.
struct ChosenRoute {
  enum class Kind : std::uint8_t { Route, EncryptedStream };
  Kind kind = Kind::Route;
  FirstFrameRoute route = FirstFrameRoute::PlainSession;
  FirstFrame first;
};

// The instant a login timeout of `limit` from now ends the first-frame read; none for a
// limit so long the instant would overflow the clock.
std::optional<std::chrono::steady_clock::time_point>
first_frame_deadline(std::chrono::milliseconds limit) {
  constexpr std::chrono::hours kNever{24 * 365 * 100};
  if (limit >= kNever) {
    return std::nullopt;
  }
  return std::chrono::steady_clock::now() + limit;
}

// Reads the first frame against the stop watch and the login timeout and chooses the
// route. A coroutine of its own, so that the read's state is gone before the chosen
// intake runs for the rest of the connection.
asio::awaitable<std::expected<ChosenRoute, SessionError>> read_and_choose(AcceptedConnection& connection) {
  const OpenNapListenerContext& context = connection.context;
  const bool raw_hello = context.raw_hello_enabled && context.raw_hello_enabled->load();
  WatchedFrameReader reader(connection.stream, *connection.shutdown_watch,
                            co_await asio::this_coro::executor);
  std::optional<RaceEnd> ended;
  FirstFrameRead outcome = std::unexpected(SessionError::of(SessionError::Kind::Io));
  if (reader.stop_seen()) {
    ended = RaceEnd::Stopped;
  } else {
    reader.start(first_frame_deadline(context.login_timeout()));
    outcome = co_await read_first_frame_with(reader, context.max_payload,
                                             context.max_buffered_bytes, raw_hello);
    // The stop is looked at first: a change of the watch while the frame arrived still
    // stops the connection.
    ended = reader.stop_seen() ? std::optional(RaceEnd::Stopped) : reader.ended;
  }
  if (ended) {
    co_return std::unexpected(SessionError::of(*ended == RaceEnd::Stopped
                                                   ? SessionError::Kind::Shutdown
                                                   : SessionError::Kind::LoginTimeout));
  }
  if (!outcome) {
    co_return std::unexpected(outcome.error());
  }
  ChosenRoute chosen;
  if (std::holds_alternative<RawEncryptedHello>(*outcome)) {
    chosen.kind = ChosenRoute::Kind::EncryptedStream;
    co_return chosen;
  }
  chosen.first = std::get<FirstFrame>(std::move(*outcome));
  chosen.route = choose_first_frame_route(chosen.first.frame.message_type,
                                          chosen.first.frame.payload.view(),
                                          connection.guild_runtime != nullptr);
  if (chosen.route == FirstFrameRoute::PlainSession) {
    reader.keep_non_blocking();
    // What the read took beyond the frame (the frames a client wrote behind its login)
    // is the session's to read first: it replays it with the frame.
    chosen.first.raw_bytes.append(reader.left_over());
  }
  count_received(context, chosen.first.raw_bytes.size());
  co_return chosen;
}

asio::awaitable<SessionError> route_tls_offer(AcceptedConnection& connection, protocol::Frame offer) {
  auto intake = connection.context.intakes->tls_offers;
  TlsOfferStart start{std::move(connection.stream), connection.context, std::move(offer),
                      connection.shutdown_watch, std::move(connection.session_events)};
  co_return co_await intake->open_nap_tls_handshake(std::move(start));
}

// The chosen route's intake, as an operation that runs to the connection's end. Not a
// coroutine itself: only the chosen route's own state lives on beside the connection.
asio::awaitable<SessionError> run_chosen_route(AcceptedConnection& connection, ChosenRoute chosen) {
  if (chosen.kind == ChosenRoute::Kind::EncryptedStream) {
    return route_encrypted_stream(connection);
  }
  switch (chosen.route) {
  case FirstFrameRoute::GuildPeer:
    return route_guild_peer(connection, std::move(chosen.first));
  case FirstFrameRoute::TlsOffer:
    return route_tls_offer(connection, std::move(chosen.first.frame));
  case FirstFrameRoute::MalformedPreamble:
    return ended_with(malformed());
  case FirstFrameRoute::LegacyLink:
    return route_legacy_link(connection);
  case FirstFrameRoute::ServerLink:
    return route_server_link(connection, std::move(chosen.first.frame));
  case FirstFrameRoute::PlainSession:
    break;
  }
  // The session replays the raw bytes; the decoded frame would otherwise pin the first
  // decoder's buffer for the whole session.
  std::string replay = std::move(chosen.first.raw_bytes);
  chosen.first.frame = protocol::Frame{};
  return route_plain_session(connection, std::move(replay));
}

} // namespace

asio::awaitable<asio::awaitable<SessionError>>
choose_connection_route(AcceptedConnection& connection) {
  std::expected<ChosenRoute, SessionError> chosen = co_await read_and_choose(connection);
  if (!chosen) {
    co_return ended_with(chosen.error());
  }
  const bool plain =
      chosen->kind == ChosenRoute::Kind::Route && chosen->route == FirstFrameRoute::PlainSession;
  asio::awaitable<SessionError> route = run_chosen_route(connection, std::move(*chosen));
  if (plain) {
    co_return route;
  }
  co_return ended_with(co_await std::move(route));
}

asio::awaitable<SessionError> route_accepted_connection(AcceptedConnection&& connection) {
  asio::awaitable<SessionError> route = co_await choose_connection_route(connection);
  co_return co_await std::move(route);
}

asio::awaitable<std::expected<void, SessionError>>
write_counted_frame(tcp::socket& stream, const protocol::Frame& frame,
                    const OpenNapListenerContext& context) {
  if (context.max_payload > std::numeric_limits<std::size_t>::max()) {
    co_return std::unexpected(framing());
  }
  auto encoded = protocol::encode_frame(frame, static_cast<std::size_t>(context.max_payload));
  if (!encoded) {
    co_return std::unexpected(framing());
  }
  const std::string_view bytes = encoded->view();
  auto [error, written] = co_await asio::async_write(
      stream, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  if (error || written != bytes.size()) {
    co_return std::unexpected(SessionError::of(SessionError::Kind::Io));
  }
  if (context.activity) {
    context.activity->transmitted_bytes.add(bytes.size());
  }
  co_return std::expected<void, SessionError>{};
}

} // namespace kestrum
