#pragma once

// A scripted OpenNap client for end-to-end tests: one blocking TCP connection to the
// server on loopback, frames written whole and read back with a time limit.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/readable_before.hpp"
#include "support/wire_frames.hpp"

namespace kestrum::e2e {

struct Frame {
  std::uint16_t type = 0;
  std::string payload;
  friend bool operator==(const Frame&, const Frame&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const Frame& frame) {
  return out << frame.type << ":\"" << frame.payload << "\"";
}

using test_frames::frame_bytes;
using test_frames::link_frame_bytes;
using test_sockets::readable_before;

// A blocking TCP socket connected to 127.0.0.1:`port`, from the loopback address
// `source` (host order; 0: the kernel's choice, which is 127.0.0.1); `connected` says
// whether the connect succeeded (the descriptor, when not -1, is the caller's to close).
inline int connect_loopback(unsigned short port, bool& connected, std::uint32_t source = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (source != 0 && fd >= 0) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      connected = false;
      return fd;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  return fd;
}

// One read of what `fd` has before `deadline`, appended to `into`: the number of bytes,
// 0 when nothing came in time, none when the stream ended (or the read failed).
inline std::optional<std::size_t> append_read_before(int fd, std::chrono::steady_clock::time_point deadline,
                                                     std::string& into) {
  if (!readable_before(fd, deadline)) {
    return 0;
  }
  char chunk[4096];
  const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
  if (got <= 0) {
    return std::nullopt;
  }
  into.append(chunk, static_cast<std::size_t>(got));
  return static_cast<std::size_t>(got);
}

// Takes the first whole frame off the front of `buffer`; none while it is incomplete.
// `big_endian`: header words as server links write them.
inline std::optional<Frame> take_frame(std::string& buffer, bool big_endian) {
  if (buffer.size() < 4) {
    return std::nullopt;
  }
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(buffer[i]));
  };
  const auto word = [&](std::size_t i) {
    return big_endian ? (byte(i) << 8) | byte(i + 1) : byte(i) | (byte(i + 1) << 8);
  };
  const std::size_t length = word(0);
  if (buffer.size() < length + 4) {
    return std::nullopt;
  }
  Frame frame{static_cast<std::uint16_t>(word(2)), buffer.substr(4, length)};
  buffer.erase(0, length + 4);
  return frame;
}

// `frames` without those every session is sent on the server's own clock, whatever it
// asked: the statistics push (214) and the keepalive ping from "server" (751).
inline std::vector<Frame> without_server_pushes(std::vector<Frame> frames) {
  std::erase_if(frames, [](const Frame& frame) {
    return frame.type == 214 || (frame.type == 751 && frame.payload == "server");
  });
  return frames;
}

// The payloads of the frames of `type`, in order.
inline std::vector<std::string> payloads_of(const std::vector<Frame>& frames, std::uint16_t type) {
  std::vector<std::string> payloads;
  for (const Frame& frame : frames) {
    if (frame.type == type) {
      payloads.push_back(frame.payload);
    }
  }
  return payloads;
}

class Client {
public:
  // `big_endian`: frames read with big-endian header words, as server links write them.
  explicit Client(unsigned short port, bool big_endian = false) : big_endian_(big_endian) {
    fd_ = connect_loopback(port, connected_);
  }
  // A client from another loopback address than the server's own, 127.0.0.1 (127.0.0.2,
  // say: 0x7f000002), which the server takes for a client on another machine of its
  // network.
  static Client from(unsigned short port, std::uint32_t source) {
    bool connected = false;
    const int fd = connect_loopback(port, connected, source);
    Client client(fd, false, true);
    client.connected_ = connected;
    return client;
  }
  // Over a connection accepted elsewhere (a scripted peer's listener).
  static Client adopt(int fd, bool big_endian) {
    Client client(fd, big_endian, true);
    return client;
  }
  Client(Client&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_), closed_(other.closed_),
        big_endian_(other.big_endian_), buffer_(std::move(other.buffer_)),
        bytes_sent_(other.bytes_sent_), bytes_received_(other.bytes_received_) {}
  ~Client() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  void send(const std::string& bytes) const {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    bytes_sent_ += bytes.size();
  }
  // The bytes this client has sent and read so far.
  [[nodiscard]] std::uint64_t bytes_sent() const { return bytes_sent_; }
  [[nodiscard]] std::uint64_t bytes_received() const { return bytes_received_; }

  // Reads frames until `count` have come, the server closes, or `limit` passes.
  std::vector<Frame> frames(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<Frame> out;
    while (out.size() < count) {
      if (std::optional<Frame> frame = take_frame(buffer_, big_endian_)) {
        out.push_back(std::move(*frame));
        continue;
      }
      if (closed_ || !fill(deadline)) {
        break;
      }
    }
    return out;
  }

  // The reply to a request: every frame that comes until the connection has been quiet
  // for `quiet` once the first frame has come, which is waited for up to `first`. A
  // loaded machine may take longer than `quiet` to start a reply; this still reads it.
  std::vector<Frame> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(400),
                           std::chrono::milliseconds first = std::chrono::seconds(10)) {
    std::vector<Frame> all = frames(1, first);
    if (all.empty()) {
      return all;
    }
    std::vector<Frame> rest = until_quiet(quiet);
    all.insert(all.end(), std::make_move_iterator(rest.begin()),
               std::make_move_iterator(rest.end()));
    return all;
  }

  // Every frame that comes until the connection has been quiet for `quiet`, starting now:
  // for checks that nothing (more) comes, and to drop what may still be on its way.
  std::vector<Frame> until_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(400)) {
    std::vector<Frame> all;
    for (;;) {
      std::vector<Frame> more = frames(1, quiet);
      if (more.empty()) {
        return all;
      }
      all.push_back(std::move(more[0]));
    }
  }

  // True when the server closed the connection within `limit`; frames that came first
  // are kept for `frames`.
  [[nodiscard]] bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_ && fill(deadline)) {
    }
    return closed_;
  }

  // The socket, for a test that shuts one direction of it down.
  [[nodiscard]] int fd() const { return fd_; }

private:
  Client(int fd, bool big_endian, bool /*adopted*/)
      : fd_(fd), connected_(fd >= 0), big_endian_(big_endian) {}

  // One read; false when nothing came before the deadline or the stream ended.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const std::optional<std::size_t> got = append_read_before(fd_, deadline, buffer_);
    if (!got) {
      closed_ = true;
      return false;
    }
    bytes_received_ += *got;
    return *got > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  bool big_endian_ = false;
  std::string buffer_;
  mutable std::uint64_t bytes_sent_ = 0;
  std::uint64_t bytes_received_ = 0;
};

// Waits until the server has ended `nick`'s session, as `watcher` (a logged-in user who
// may chat) sees it: a queue request to `nick` is answered "not online" (a queue request,
// unlike other messages, is never kept by MsgServ for the next login). A client's close
// reaches the server some time after the client lets go, and a login under that name
// before the server has ended the old session is refused as a duplicate.
inline bool wait_until_offline(Client& watcher, const std::string& nick) {
  using namespace std::chrono_literals;
  const Frame offline{404, "user " + nick + " is not online"};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    watcher.send(frame_bytes(205, nick + " // WantQueue"));
    for (const Frame& frame : watcher.frames(1, 250ms)) {
      if (frame == offline) {
        return true;
      }
    }
  }
  return false;
}

// Waits until `watcher` (a logged-in user) is told that `nick` is online (a 604 answer
// to a whois): a login on another server reaches this one some time after its own
// answer. Asked again while the answer says otherwise; false after 20 s. Across a link,
// `nick` is told who asked (a 404 notice), which its own reader then drops.
inline bool wait_until_online(Client& watcher, const std::string& nick) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    watcher.send(frame_bytes(603, nick));
    for (std::vector<Frame> got = watcher.frames(1, 2s); !got.empty(); got = watcher.frames(1, 2s)) {
      if (got[0].type == 604 && got[0].payload.starts_with(nick + " ")) {
        return true;
      }
      if (got[0].type == 404 || got[0].type == 605) {
        break; // not (yet) online there
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The whois answer about `nick` that `client` (a logged-in user) gets: its 604 line, or
// none when the server answers that it is not online (605, or the notice an unknown nick
// gets). Other frames that come first are dropped; a failure when no answer comes in 10 s.
inline std::optional<std::string> whois(Client& client, const std::string& nick) {
  using namespace std::chrono_literals;
  client.send(frame_bytes(603, nick));
  for (;;) {
    const std::vector<Frame> next = client.frames(1, 10s);
    if (next.empty()) {
      ADD_FAILURE() << "no whois answer about " << nick;
      return std::nullopt;
    }
    if (next[0].type == 604 && next[0].payload.starts_with(nick + " ")) {
      return next[0].payload;
    }
    if (next[0].type == 605 ||
        (next[0].type == 404 && next[0].payload.find("not currently online") != std::string::npos)) {
      return std::nullopt;
    }
  }
}

// Asks until the whois answer about `nick` holds `part` (online, behind a link when the
// part says so), or, with no `part`, says that `nick` is not online; a failure naming the
// last answer after 30 s. A change on another server reaches this one when it arrives.
inline ::testing::AssertionResult whois_becomes(Client& client, const std::string& nick,
                                                std::optional<std::string> part) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::optional<std::string> answer;
  while (std::chrono::steady_clock::now() < deadline) {
    answer = whois(client, nick);
    if (part ? answer && answer->find(*part) != std::string::npos : !answer) {
      return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionFailure() << "last whois answer: " << answer.value_or("(not online)");
}

// The first frame `client` gets within `limit` that `wanted` accepts; the frames before
// it are dropped (a user is also told of other users, an operator of their changes).
// None once `limit` has passed.
template <class Wanted>
std::optional<Frame> next_frame_where(Client& client, Wanted wanted, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (Frame& frame : client.frames(1, 500ms)) {
      if (wanted(frame)) {
        return std::move(frame);
      }
    }
  }
  return std::nullopt;
}

// Sends `bytes` as the first thing on `client`, a new connection, which the server must
// then close within `limit`; what it said before closing is still there to read.
inline void send_and_expect_closed(Client& client, const std::string& bytes,
                                   std::chrono::milliseconds limit) {
  ASSERT_TRUE(client.connected());
  client.send(bytes);
  EXPECT_TRUE(client.closed_within(limit));
}

// Joins `channel`, which the server must answer first with its 405.
inline void join_channel(Client& client, const std::string& channel) {
  client.send(frame_bytes(400, channel));
  const std::vector<Frame> frames = client.drain();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), (Frame{405, channel}));
}

// Sends a login (2) of `nick` as a CP932 client announcing `data_port` (0: firewalled) and
// answers the type of the server's first frame (3 accepted, 0 or a text frame refused; -1
// without a connection or an answer). The rest of the greeting is read and dropped.
inline int login_answer(Client& client, const std::string& nick, const std::string& password,
                        unsigned short data_port = 0) {
  using namespace std::chrono_literals;
  if (!client.connected()) {
    return -1;
  }
  client.send(frame_bytes(2, nick + " " + password + " " + std::to_string(data_port) +
                                 " \"e2e client 1.0\" 3"));
  const std::vector<Frame> first = client.frames(1, 20s);
  if (first.empty()) {
    return -1;
  }
  (void)client.until_quiet();
  return first[0].type;
}

// The type of the answer to a password check (11) of `payload` ("<nick> <password>") on
// a new connection to `port`, before any login: 12 accepted, 0 refused, -1 no answer.
inline int password_check(unsigned short port, const std::string& payload) {
  using namespace std::chrono_literals;
  Client client(port);
  client.send(frame_bytes(11, payload));
  const std::vector<Frame> answer = client.frames(1, 20s);
  return answer.empty() ? -1 : answer[0].type;
}

// The one frame `client` (a `Client` or another framed client) gets next, within 10 s: it
// must be of `type` and its payload start with `start`. The frame, or an empty one and a
// failure when none came.
template <typename FramedClient>
Frame next_frame_starting(FramedClient& client, std::uint16_t type, const std::string& start) {
  using namespace std::chrono_literals;
  const std::vector<Frame> got = client.frames(1, 10s);
  if (got.size() != 1U) {
    ADD_FAILURE() << "no frame " << type << " came";
    return {};
  }
  EXPECT_EQ(got[0].type, type);
  EXPECT_TRUE(got[0].payload.starts_with(start)) << got[0];
  return got[0];
}

// The fields of `text` between single spaces; two spaces in a row make an empty field.
inline std::vector<std::string> fields_of(const std::string& text) {
  std::vector<std::string> fields(1);
  for (const char c : text) {
    if (c == ' ') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

// Frames up to and including the first of `end_type`; a failure when none comes in 10 s.
inline std::vector<Frame> frames_until(Client& client, std::uint16_t end_type) {
  using namespace std::chrono_literals;
  std::vector<Frame> all;
  for (;;) {
    std::vector<Frame> more = client.frames(1, 10s);
    if (more.empty()) {
      ADD_FAILURE() << "no frame " << end_type << " came";
      return all;
    }
    all.push_back(std::move(more[0]));
    if (all.back().type == end_type) {
      return all;
    }
  }
}

// Whether `frame` is of `type` and its payload holds `part`.
inline bool holds(const Frame& frame, std::uint16_t type, const std::string& part) {
  return frame.type == type && frame.payload.find(part) != std::string::npos;
}

// How many of `frames` are of `type` and hold `part`.
inline std::size_t count_holding(const std::vector<Frame>& frames, std::uint16_t type,
                                 const std::string& part) {
  return static_cast<std::size_t>(
      std::ranges::count_if(frames, [&](const Frame& frame) { return holds(frame, type, part); }));
}

// Whether `wanted` is among `frames`.
inline bool holds_frame(const std::vector<Frame>& frames, const Frame& wanted) {
  return std::ranges::find(frames, wanted) != frames.end();
}

// Whether the payload of any of `frames`, whatever its type, holds `part`.
inline bool any_payload_holds(const std::vector<Frame>& frames, std::string_view part) {
  return std::ranges::any_of(
      frames, [&](const Frame& frame) { return frame.payload.find(part) != std::string::npos; });
}

// What `client` gets until a frame of `type` holding `part` has come, or `limit` has
// passed: a frame from behind a link comes when it comes, among others.
inline std::vector<Frame> frames_until_holding(Client& client, std::uint16_t type,
                                               const std::string& part,
                                               std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  std::vector<Frame> got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::ranges::none_of(got, [&](const Frame& frame) { return holds(frame, type, part); }) &&
         std::chrono::steady_clock::now() < deadline) {
    for (Frame& frame : client.frames(1, 500ms)) {
      got.push_back(std::move(frame));
    }
  }
  return got;
}

// The same, and then what comes until the connection has been quiet for a second, so that
// a repeat of the frame would be among them.
inline std::vector<Frame> frames_until_holding_then_quiet(Client& client, std::uint16_t type,
                                                          const std::string& part,
                                                          std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  std::vector<Frame> got = frames_until_holding(client, type, part, limit);
  for (Frame& frame : client.until_quiet(1000ms)) {
    got.push_back(std::move(frame));
  }
  return got;
}

// Offers the share-done extension (9240) before `client` logs in; the server takes it.
inline void offer_share_done(Client& client) {
  using namespace std::chrono_literals;
  client.send(frame_bytes(9200, "1 9240"));
  EXPECT_EQ(client.frames(1, 10s), (std::vector<Frame>{{9201, "1 9240"}}));
}

// Tells the server that `client` (which offered the share-done extension) has published
// all it shares, and waits for the answer (9241), which comes once its spool has written
// them: a search finds them then, without waiting out the spool's quiet delay (ten
// seconds). For tests of what the files reach, not of that delay. Frames that come
// before the answer are dropped.
inline void share_done(Client& client) {
  client.send(frame_bytes(9240, ""));
  const std::vector<Frame> got = frames_until(client, 9241);
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back().type, 9241) << ::testing::PrintToString(got);
}

// Searches until `lines` 201 lines come (a publisher's spool writes after a quiet delay)
// or 30 seconds pass; the answer of the last search. Two seconds between searches: asked
// every 100 ms, the files had not come within the 30 s.
inline std::vector<Frame> search_until(Client& client, const std::string& query, std::size_t lines) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<Frame> answer;
  for (;;) {
    client.send(frame_bytes(200, query));
    answer = frames_until(client, 202);
    if (payloads_of(answer, 201).size() >= lines || std::chrono::steady_clock::now() > deadline) {
      return answer;
    }
    std::this_thread::sleep_for(2s);
  }
}

} // namespace kestrum::e2e
