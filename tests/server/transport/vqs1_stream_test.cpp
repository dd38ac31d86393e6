// The encrypted framed stream over a real loopback connection. The peer seals and opens
// with its own OpenSSL code (e2e/vqs1_test_client.hpp) and the mirrored keys, so the
// frame format, the nonces and the key directions are checked from outside.

#include "transport/vqs1_stream.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "e2e/vqs1_test_client.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/loopback_socket_pair.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using e2e::Vqs1Direction;

// Each direction has its own key and prefix, so a stream that mixed them up would fail
// authentication.
const std::string kClientToServerKey(32, '\x11');
const std::string kServerToClientKey(32, '\x22');
const std::string kClientToServerPrefix = "c2s!";
const std::string kServerToClientPrefix = "s2c?";

// The spans take 32 and 4 bytes without looking at the strings' sizes, so the arguments must hold
// exactly that many.
Vqs1Cipher cipher_of(const std::string& key, const std::string& prefix) {
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* p = reinterpret_cast<const unsigned char*>(prefix.data());
  return Vqs1Cipher(std::span<const unsigned char, 32>(k, 32), std::span<const unsigned char, 4>(p, 4));
}

// What the stream delivered until it settled.
struct Drained {
  // Joined over all reads, so frame boundaries do not show: frames "a" and "b" would give "ab".
  std::string data;
  ReadProgress last = ReadProgress::WouldBlock;
  boost::system::error_code error;
};

// A connected pair: the stream on one end, a blocking peer with the mirrored keys on
// the other.
class Vqs1StreamTest : public ::testing::Test {
protected:
  void SetUp() override { connect(); }

  // Replaces both ends and all four cipher states together, so a test can call it again for a
  // fresh stream. The counters are named from the stream's side: open_counter also starts the
  // peer's sealing, and seal_counter the peer's opening. If the two sides differed, the first
  // frame would not authenticate.
  void connect(std::uint64_t open_counter = 0, std::uint64_t seal_counter = 0) {
    auto [server, peer] = testing::loopback_socket_pair(io_);
    peer_.emplace(std::move(peer));
    Vqs1Cipher open = cipher_of(kClientToServerKey, kClientToServerPrefix);
    Vqs1Cipher seal = cipher_of(kServerToClientKey, kServerToClientPrefix);
    open.set_counter(open_counter);
    seal.set_counter(seal_counter);
    stream_.emplace(std::move(server), std::move(open), std::move(seal));
    peer_seal_ = {kClientToServerKey, kClientToServerPrefix, open_counter};
    peer_open_ = {kServerToClientKey, kServerToClientPrefix, seal_counter};
  }

  void peer_send(const std::string& bytes) { asio::write(*peer_, asio::buffer(bytes)); }
  // Ends only the peer's sending; it can still receive what the stream writes.
  void peer_end() { peer_->shutdown(tcp::socket::shutdown_send); }

  // Reads from the stream in pieces of `piece` bytes until it ends or fails, or nothing
  // more arrives within `quiet`.
  Drained drain(std::size_t piece = 4096, std::chrono::milliseconds quiet = 2000ms) {
    Drained out;
    std::vector<char> buffer(piece);
    for (;;) {
      std::size_t count = 0;
      // Reads before polling, because the stream may already hold opened bytes in memory, and a
      // poll on the socket would not report those.
      out.last = stream_->read_some(buffer, count, out.error);
      if (out.last == ReadProgress::Data) {
        out.data.append(buffer.data(), count);
        continue;
      }
      if (out.last != ReadProgress::WouldBlock) {
        return out;
      }
      pollfd waiting{stream_->socket().native_handle(), POLLIN, 0};
      // The quiet period starts again at each wait. When it runs out, `last` stays WouldBlock,
      // which is how callers tell silence from an end or a failure.
      if (::poll(&waiting, 1, static_cast<int>(quiet.count())) <= 0) {
        return out;
      }
    }
  }

  // Every byte the peer receives until the stream's socket closes or `quiet` passes.
  std::string peer_receive(std::chrono::milliseconds quiet = 1000ms) {
    std::string out;
    for (;;) {
      pollfd waiting{peer_->native_handle(), POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(quiet.count())) <= 0) {
        return out;
      }
      char chunk[65536];
      boost::system::error_code error;
      const std::size_t got = peer_->read_some(asio::buffer(chunk), error);
      // The stream's socket closing arrives here as an error, so this is the usual exit once a
      // test has reset the stream.
      if (error) {
        return out;
      }
      out.append(chunk, got);
    }
  }

  // Cuts and opens every frame in `bytes`; a frame that does not open fails the test.
  // Frames are cut from a view: erasing each from the front of megabytes received would
  // move the rest once per frame.
  std::vector<std::string> peer_open_all(std::string_view bytes, std::vector<std::uint32_t>* lengths = nullptr) {
    // Opening advances peer_open_, so the bytes must start at the first frame not yet opened and
    // be in the order sent.
    std::vector<std::string> out;
    // The view is the function's own copy; each cut moves its front past one frame, and the loop
    // ends when no whole frame is left.
    while (const std::optional<e2e::Vqs1Frame> frame = e2e::take_vqs1_frame(bytes)) {
      auto plaintext = e2e::vqs1_open(peer_open_, frame->header, frame->sealed);
      EXPECT_TRUE(plaintext) << "frame " << out.size() << " does not open";
      if (!plaintext) {
        break;
      }
      if (lengths != nullptr) {
        lengths->push_back(frame->length);
      }
      out.push_back(*plaintext);
    }
    // Anything left over is a frame that was cut short.
    EXPECT_TRUE(bytes.empty()) << bytes.size() << " bytes after the last whole frame";
    return out;
  }

  // On Pending the cursor still covers the bytes not yet accepted, so calling again with the same
  // cursor resumes the write.
  WriteProgress write(std::string_view& cursor, boost::system::error_code& error) {
    return stream_->write_all_and_flush(cursor, error);
  }

  void close_orderly() {
    testing::run_coro(io_, [this] { return stream_->close_orderly(); });
  }

  // Whether wait_readable completes within `limit` (without the peer sending anything).
  bool wait_readable_completes(std::chrono::milliseconds limit) {
    bool done = false;
    asio::co_spawn(io_, stream_->wait_readable(),
                   [&](std::exception_ptr, boost::system::error_code) { done = true; });
    io_.run_for(limit);
    // A context that has run out of work stays stopped, and later runs would return at once
    // without this.
    io_.restart();
    if (!done) {
      // The handler refers to the local `done`, so an unfinished wait is cancelled and run to its
      // end before this function returns. The result then still reads true, so `done` tells
      // whether the wait ended at all.
      stream_->socket().cancel();
      io_.run_for(1s);
      io_.restart();
    }
    return done;
  }

  // Comes before the sockets so that it outlives them on destruction.
  asio::io_context io_;
  std::optional<tcp::socket> peer_;
  std::optional<Vqs1Stream> stream_;
  // The peer's state for sealing and opening, each with a counter that moves with every frame. A
  // test that seals a frame without sending it would put the peer ahead of the stream.
  Vqs1Direction peer_seal_;
  Vqs1Direction peer_open_;
};

// Frames sealed one after another (the operands of + are not evaluated in order).
std::string sealed_in_order(Vqs1Direction& direction, std::initializer_list<std::string> plaintexts) {
  std::string out;
  for (const std::string& plaintext : plaintexts) {
    out += e2e::vqs1_seal(direction, plaintext);
  }
  return out;
}

// Flips the lowest bit of one byte in its own copy of the frame. For "hello" the frame has 25
// bytes: 0-3 are the length, 4-8 the ciphertext and 9-24 the tag. At index 3 the length 21 (0x15)
// becomes 20 (0x14).
std::string tampered(std::string frame, std::size_t at) {
  frame[at] = static_cast<char>(frame[at] ^ 0x01);
  return frame;
}

TEST_F(Vqs1StreamTest, ReceivedFramesAreOpenedOrBreakTheStream) {
  struct Case {
    const char* name;
    // `seal` is the peer's real sending state; `other` belongs to the opposite direction and
    // serves the case that sends a frame under the wrong key.
    std::function<std::string(Vqs1Direction& seal, Vqs1Direction& other)> bytes;
    bool end_socket;                   // the peer ends its side after sending
    std::string data;                  // delivered before the outcome
    ReadProgress outcome;
    std::string message;               // of the failure
    std::optional<Vqs1ErrorKind> kind; // of the failure
    bool breaks;                       // later reads fail with "vqs1 stream is broken"
  };
  const std::string largest(kVqs1MaxPlaintext, 'L');
  // Lengths from 16 (a bare tag, the close frame) to 32784 (32768 + 16) are valid, so 15 and 32785
  // are the nearest values outside. The 32785 case sends only the header, so the refusal cannot
  // depend on the body arriving.
  const std::string out_of_range = "vqs1 frame length out of range";
  const std::string unauthentic = "vqs1 frame authentication failed";
  const auto invalid = Vqs1ErrorKind::InvalidData;
  const auto end = ReadProgress::End;
  const auto failed = ReadProgress::Failed;
  const std::optional<Vqs1ErrorKind> none;
  const std::vector<Case> cases = {
      {"a close frame ends the stream", [](auto& s, auto&) { return e2e::vqs1_seal(s, ""); },
       false, "", end, "", none, false},
      {"the largest frame, then the close frame",
       [&](auto& s, auto&) { return sealed_in_order(s, {largest, ""}); }, false,
       largest, end, "", none, false},
      {"bytes after the close frame are never looked at",
       [](auto& s, auto&) {
         // Read as a header, the four 0xff bytes would be a length out of range, so an expected
         // clean end shows they were not parsed.
         return sealed_in_order(s, {"hello", ""}) + std::string("\xff\xff\xff\xffjunk");
       },
       false, "hello", end, "", none, false},
      {"the socket ends between frames", [](auto& s, auto&) { return e2e::vqs1_seal(s, "abc"); },
       true, "abc", end, "", none, false},
      {"the socket ends 10 bytes into a frame",
       [](auto& s, auto&) { return e2e::vqs1_seal(s, "hello, world").substr(0, 10); }, true, "",
       failed, "unexpected end of file", Vqs1ErrorKind::UnexpectedEof, false},
      {"length 15", [](auto&, auto&) { return std::string("\0\0\0\x0f", 4) + std::string(15, 'x'); },
       false, "", failed, out_of_range, invalid, true},
      {"length 32785", [](auto&, auto&) { return std::string("\0\0\x80\x11", 4); }, false, "",
       failed, out_of_range, invalid, true},
      {"an altered ciphertext byte",
       [](auto& s, auto&) { return tampered(e2e::vqs1_seal(s, "hello"), 5); }, false, "", failed,
       unauthentic, invalid, true},
      {"an altered tag byte", [](auto& s, auto&) { return tampered(e2e::vqs1_seal(s, "hello"), 24); },
       false, "", failed, unauthentic, invalid, true},
      {"an altered length byte (21 read as 20)",
       [](auto& s, auto&) { return tampered(e2e::vqs1_seal(s, "hello"), 3); }, false, "", failed,
       unauthentic, invalid, true},
      {"two frames, the second altered: the first is never delivered",
       [](auto& s, auto&) {
         // Sealed in its own statement so that it surely takes counter 0 and the second frame
         // counter 1. Both go out in one send, and the failure of the second wins over the text of
         // the first.
         const std::string first = e2e::vqs1_seal(s, "first");
         return first + tampered(e2e::vqs1_seal(s, "second"), 6);
       },
       false, "", failed, unauthentic, invalid, true},
      {"a frame sealed with counter 1 first",
       [](auto& s, auto&) {
         // The counter is not carried in the frame. The stream expects 0, so its nonce differs
         // from the one used here and the tag does not match.
         s.counter = 1;
         return e2e::vqs1_seal(s, "early");
       },
       false, "", failed, unauthentic, invalid, true},
      {"a frame sealed with the other direction's key and prefix",
       [](auto&, auto& other) { return e2e::vqs1_seal(other, "mirror"); }, false, "", failed,
       unauthentic, invalid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stream that has ended or broken stays so, and the counters have moved, so each case gets a
    // new pair.
    connect();
    // A copy, so that sealing with it leaves the counter of peer_open_ alone.
    Vqs1Direction other = peer_open_;
    peer_send(c.bytes(peer_seal_, other));
    if (c.end_socket) {
      peer_end();
    }
    const Drained first = drain();
    EXPECT_EQ(first.data, c.data);
    EXPECT_EQ(first.last, c.outcome);
    if (c.outcome == ReadProgress::Failed) {
      EXPECT_EQ(first.error.message(), c.message);
      EXPECT_EQ(vqs1_error_kind(first.error), c.kind);
    }
    // Reading a second time shows that the outcome lasts.
    const Drained again = drain(4096, 200ms);
    EXPECT_EQ(again.data, "");
    // A broken stream keeps the kind of its first failure while its message changes. The socket
    // ending inside a frame fits neither branch; there the second read only has to deliver
    // nothing.
    if (c.breaks) {
      EXPECT_EQ(again.last, ReadProgress::Failed);
      EXPECT_EQ(again.error.message(), "vqs1 stream is broken");
      EXPECT_EQ(vqs1_error_kind(again.error), c.kind);
    } else if (c.outcome == ReadProgress::End) {
      EXPECT_EQ(again.last, ReadProgress::End);
    }
  }
}

TEST_F(Vqs1StreamTest, AFrameArrivingInPiecesIsOpenedOnceWhole) {
  const std::string frame = sealed_in_order(peer_seal_, {"trickled in", "next"});
  // The first frame is 4 + 11 + 16 = 31 bytes. The loop sends bytes 0 to 29 one at a time, and
  // byte 30 follows below together with the whole second frame.
  for (std::size_t at = 0; at + 1 < 31; ++at) {
    peer_send(frame.substr(at, 1));
    const Drained partial = drain(4096, 20ms);
    ASSERT_EQ(partial.last, ReadProgress::WouldBlock) << "after byte " << at;
    ASSERT_EQ(partial.data, "");
  }
  peer_send(frame.substr(30));
  peer_end();
  const Drained whole = drain();
  EXPECT_EQ(whole.data, "trickled innext");
  EXPECT_EQ(whole.last, ReadProgress::End);
}

TEST_F(Vqs1StreamTest, WaitReadableCompletesAtOnceWhileOpenedBytesOrTheEndAreHeld) {
  peer_send(sealed_in_order(peer_seal_, {"abcdef", ""}));
  ASSERT_TRUE(wait_readable_completes(5s));
  // Smaller than the 6-byte plaintext, so four opened bytes have to stay behind in the stream.
  std::array<char, 2> small{};
  std::size_t count = 0;
  boost::system::error_code error;
  ASSERT_EQ(stream_->read_some(small, count, error), ReadProgress::Data);
  EXPECT_EQ(std::string_view(small.data(), count), "ab");

  // The rest is held in memory; the socket has nothing more to say.
  EXPECT_TRUE(wait_readable_completes(2s));
  const Drained rest = drain();
  EXPECT_EQ(rest.data, "cdef");
  EXPECT_EQ(rest.last, ReadProgress::End);
  EXPECT_TRUE(stream_->peer_closed());
  EXPECT_TRUE(wait_readable_completes(2s));
}

TEST_F(Vqs1StreamTest, WritesAreCutIntoFramesOfAtMost32768Bytes) {
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7);
  }
  std::string_view cursor = data;
  boost::system::error_code error;
  ASSERT_EQ(write(cursor, error), WriteProgress::Done) << error.message();
  EXPECT_TRUE(cursor.empty());

  // An empty write seals nothing: the close frame that follows is the fifth frame.
  std::string_view nothing;
  ASSERT_EQ(write(nothing, error), WriteProgress::Done);
  close_orderly();
  // Closes the socket, so that peer_receive stops at the end of the connection instead of waiting
  // out its quiet period.
  stream_.reset();

  std::vector<std::uint32_t> lengths;
  const auto frames = peer_open_all(peer_receive(), &lengths);
  // 100000 = 3 * 32768 + 1696. Each length adds the 16-byte tag, giving 32784 three times and then
  // 1712; the close frame is the tag alone, 16.
  EXPECT_EQ(lengths, (std::vector<std::uint32_t>{32784, 32784, 32784, 1712, 16}));
  std::string joined;
  for (const auto& frame : frames) {
    joined += frame;
  }
  EXPECT_EQ(joined, data);
}

TEST_F(Vqs1StreamTest, CloseSendsOneCloseFrameAndLaterWritesFail) {
  std::string_view hello = "hello";
  boost::system::error_code error;
  ASSERT_EQ(write(hello, error), WriteProgress::Done);
  close_orderly();
  // The second call must add nothing: the check at the end finds a single empty frame after
  // "hello".
  close_orderly();
  EXPECT_TRUE(stream_->closed());

  std::string_view late = "late";
  EXPECT_EQ(write(late, error), WriteProgress::Failed);
  EXPECT_EQ(error, boost::asio::error::broken_pipe);
  // A refused write leaves the cursor where it was.
  EXPECT_EQ(late, "late");
  std::string_view flush;
  // With no bytes to send, the write succeeds even after the close.
  EXPECT_EQ(write(flush, error), WriteProgress::Done);

  // Reading goes on after this side closed.
  peer_send(e2e::vqs1_seal(peer_seal_, "still listening"));
  EXPECT_EQ(drain(4096, 200ms).data, "still listening");

  stream_.reset();
  EXPECT_EQ(peer_open_all(peer_receive()), (std::vector<std::string>{"hello", ""}));
}

TEST_F(Vqs1StreamTest, AWriterFacingAFullSocketStopsWithFewFramesQueuedAndResumes) {
  // Far more than the loopback buffers take while nobody reads, so the first write has to stop
  // part way.
  std::string data(16 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The pattern repeats every 251 bytes, which does not divide 32768. Neighbouring frames
    // therefore start at different values, and a lost or swapped frame would show.
    data[i] = static_cast<char>(i % 251);
  }
  std::string_view cursor = data;
  boost::system::error_code error;
  ASSERT_EQ(write(cursor, error), WriteProgress::Pending);
  EXPECT_FALSE(cursor.empty());
  // Room for two of the largest frames: the stream must leave the rest of the data with the caller
  // rather than seal all 16 MiB into memory.
  EXPECT_LE(stream_->queued_bytes(), 2 * (kVqs1LengthBytes + kVqs1MaxLength));

  std::string received;
  // Reads on its own thread while this one writes; `received` is looked at only after the join.
  std::thread reader([&] { received = peer_receive(3000ms); });
  WriteProgress progress = WriteProgress::Pending;
  while (progress == WriteProgress::Pending) {
    testing::run_coro(io_, [this] { return wait_socket_writable(stream_->socket()); });
    // Uses the same cursor as before, so the data goes on without a gap or a repeat.
    progress = write(cursor, error);
    EXPECT_LE(stream_->queued_bytes(), 2 * (kVqs1LengthBytes + kVqs1MaxLength));
  }
  EXPECT_EQ(progress, WriteProgress::Done) << error.message();
  stream_.reset(); // the peer reads up to the end of the connection
  reader.join();

  std::string joined;
  for (const auto& frame : peer_open_all(received)) {
    joined += frame;
  }
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not 16 MiB of data.
  EXPECT_TRUE(joined == data) << joined.size() << " of " << data.size() << " bytes";
}

TEST_F(Vqs1StreamTest, ExhaustedCountersFailTheirDirectionOnly) {
  // 2^64 - 1, a value that is never used as a counter. Starting a direction at kLast - 1 leaves it
  // exactly one frame.
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  // Sealing: the counter 2^64 - 2 is the last one used.
  connect(0, kLast - 1);
  boost::system::error_code error;
  std::string_view one = "one";
  ASSERT_EQ(write(one, error), WriteProgress::Done);
  std::string_view two = "two";
  EXPECT_EQ(write(two, error), WriteProgress::Failed);
  EXPECT_EQ(error.message(), "vqs1 nonce exhausted");
  EXPECT_EQ(vqs1_error_kind(error), Vqs1ErrorKind::Other);
  peer_send(e2e::vqs1_seal(peer_seal_, "reading still works"));
  EXPECT_EQ(drain(4096, 200ms).data, "reading still works");
  // The stream is still open, so this ends by the quiet period. Only "one" arrives: the refused
  // write put nothing on the wire.
  EXPECT_EQ(peer_open_all(peer_receive(200ms)), (std::vector<std::string>{"one"}));

  // Opening: a frame that would need the counter 2^64 - 1 breaks the stream.
  connect(kLast - 1, 0);
  // "last" takes 2^64 - 2 and "beyond" would need 2^64 - 1. They arrive together, so the failure
  // also keeps "last" from being delivered.
  peer_send(sealed_in_order(peer_seal_, {"last", "beyond"}));
  const Drained drained = drain();
  EXPECT_EQ(drained.data, "");
  EXPECT_EQ(drained.error.message(), "vqs1 nonce exhausted");
  const Drained again = drain();
  EXPECT_EQ(again.error.message(), "vqs1 stream is broken");
  EXPECT_EQ(vqs1_error_kind(again.error), Vqs1ErrorKind::Other);
}

} // namespace
} // namespace kestrum
