// Link I/O over a real loopback connection: frames read in either byte order within a
// deadline, writes of whole buffers, and the resolution of peer names. The buffered frame
// reader also over a stream that hands out scripted reads: frames that share a read,
// frames split across reads, and the ends of a stream.

#include "links/frames/link_frame_io.hpp"

#include <chrono>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "e2e/open_nap_client.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/loopback_socket_pair.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

LinkDeadline in(std::chrono::milliseconds from_now) {
  return std::chrono::steady_clock::now() + from_now;
}

TEST(LinkFrameIo, ReadsOneFrameWithinTheDeadline) {
  struct Case {
    const char* name;
    std::string sent;
    bool big_endian;
    bool close_after;
    std::optional<std::pair<std::uint16_t, std::string>> frame; // none: no frame
  };
  const std::vector<Case> cases = {
      {"big-endian 00 05 1F 41 is 5 bytes of 8001", std::string("\x00\x05\x1f\x41", 4) + "hello",
       true, false, std::pair<std::uint16_t, std::string>{8001, "hello"}},
      {"the same little-endian", std::string("\x05\x00\x41\x1f", 4) + "hello", false, false,
       std::pair<std::uint16_t, std::string>{8001, "hello"}},
      {"an empty payload", std::string("\x00\x00\x00\xd6", 4), true, false,
       std::pair<std::uint16_t, std::string>{214, ""}},
      {"at the limit", std::string("\x00\x08\x1f\x41", 4) + "12345678", true, false,
       std::pair<std::uint16_t, std::string>{8001, "12345678"}},
      {"over the limit", std::string("\x00\x09\x1f\x41", 4) + "123456789", true, false, std::nullopt},
      {"the peer closes inside the payload", std::string("\x00\x09\x1f\x41", 4) + "1234", true, true,
       std::nullopt},
      {"the peer closes inside the header", std::string("\x00", 1), true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    testing::LoopbackSocketPair pair = testing::loopback_socket_pair(io);
    asio::write(pair.far, asio::buffer(c.sent));
    if (c.close_after) {
      pair.far.shutdown(tcp::socket::shutdown_send);
    }
    PlainLinkStream stream(std::move(pair.near));
    const auto read = testing::run_coro(io, [&] {
      return read_link_frame_within(stream, 8, c.big_endian, in(5s));
    });
    ASSERT_TRUE(read.has_value()) << "the deadline did not pass";
    ASSERT_EQ(read->has_value(), c.frame.has_value());
    if (c.frame) {
      EXPECT_EQ((*read)->message_type, c.frame->first);
      EXPECT_EQ((*read)->payload.view(), c.frame->second);
    }
  }
}

TEST(LinkFrameIo, AnOversizeHeaderLeavesThePayloadUnread) {
  asio::io_context io;
  testing::LoopbackSocketPair pair = testing::loopback_socket_pair(io);
  asio::write(pair.far, asio::buffer(std::string("\x00\x09\x1f\x41", 4) + "123456789"));
  PlainLinkStream stream(std::move(pair.near));
  const auto read = testing::run_coro(io, [&] {
    return read_link_frame_within(stream, 8, true, in(5s));
  });
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  std::string rest(9, '\0');
  asio::read(stream.socket(), asio::buffer(rest));
  EXPECT_EQ(rest, "123456789");
}

TEST(LinkFrameIo, ADeadlinePassingMidFrameEndsTheRead) {
  asio::io_context io;
  testing::LoopbackSocketPair pair = testing::loopback_socket_pair(io);
  asio::write(pair.far, asio::buffer(std::string("\x00\x05\x1f\x41", 4) + "he"));
  PlainLinkStream stream(std::move(pair.near));
  const auto read = testing::run_coro(io, [&] {
    return read_link_frame_within(stream, 100, true, in(50ms));
  });
  EXPECT_EQ(read, std::unexpected(LinkDeadlineElapsed{}));
}

TEST(LinkFrameIo, WritesWholeBuffers) {
  asio::io_context io;
  testing::LoopbackSocketPair pair = testing::loopback_socket_pair(io);
  PlainLinkStream stream(std::move(pair.near));
  const auto bytes = [](std::string_view text) { return protocol::SharedBytes::copy_of(text); };
  const auto first = testing::run_coro(io, [&]() -> asio::awaitable<std::vector<LinkWithin<boost::system::error_code>>> {
    std::vector<LinkWithin<boost::system::error_code>> results;
    results.push_back(co_await write_frame_within(stream, bytes("one "), in(5s)));
    results.push_back(co_await write_two_within(stream, bytes("two "), bytes("three "), in(5s)));
    co_return results;
  });
  for (const auto& result : first) {
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
  }
  std::string got(14, '\0');
  asio::read(pair.far, asio::buffer(got));
  EXPECT_EQ(got, "one two three ");

  // A peer that reads nothing lets the deadline pass during a long write.
  stream.socket().set_option(asio::socket_base::send_buffer_size(4096));
  pair.far.set_option(asio::socket_base::receive_buffer_size(4096));
  const auto stalled = testing::run_coro(io, [&] {
    // The buffer is built inside the call: the write keeps its own share of it.
    return write_frame_within(stream, bytes(std::string(8 << 20, 'b')), in(100ms));
  });
  EXPECT_EQ(stalled, std::unexpected(LinkDeadlineElapsed{}));
}

// Hands out one scripted read per read_some (cut to the size asked for): bytes, or an
// error; the end of the stream once the script is spent.
class ScriptedStream final : public LinkStream {
public:
  using Read = std::variant<std::string, boost::system::error_code>;
  explicit ScriptedStream(std::vector<Read> reads) : reads_(reads.begin(), reads.end()) {}

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into) override {
    ++reads_made;
    if (reads_.empty()) {
      co_return std::pair{boost::system::error_code{}, std::size_t{0}};
    }
    if (const auto* error = std::get_if<boost::system::error_code>(&reads_.front())) {
      const boost::system::error_code failed = *error;
      reads_.pop_front();
      co_return std::pair{failed, std::size_t{0}};
    }
    std::string& bytes = std::get<std::string>(reads_.front());
    const std::size_t n = std::min(bytes.size(), into.size());
    std::copy_n(bytes.data(), n, into.data());
    bytes.erase(0, n);
    if (bytes.empty()) {
      reads_.pop_front();
    }
    co_return std::pair{boost::system::error_code{}, n};
  }
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write_some(std::span<const char> bytes) override {
    co_return std::pair{boost::system::error_code{}, bytes.size()};
  }
  asio::awaitable<boost::system::error_code> flush() override { co_return boost::system::error_code{}; }

  int reads_made = 0;

private:
  std::deque<Read> reads_;
};

// What a reader gave until it gave no frame: each frame as "type:payload", then the end
// ("end-of-stream", "failed" or "deadline").
struct ReaderRun {
  std::vector<std::string> frames;
  std::string end;
  int reads = 0;
};

ReaderRun read_until_end(std::vector<ScriptedStream::Read> script, std::uint16_t max_payload) {
  asio::io_context io;
  ScriptedStream stream(std::move(script));
  LinkFrameReader reader(stream, max_payload, true);
  return testing::run_coro(io, [&]() -> asio::awaitable<ReaderRun> {
    ReaderRun run;
    for (;;) {
      LinkReadEnd end = LinkReadEnd::Failed;
      auto read = co_await reader.next(LinkDeadline::max(), &end);
      if (!read) {
        run.end = "deadline";
        break;
      }
      if (!*read) {
        run.end = end == LinkReadEnd::EndOfStream ? "end-of-stream" : "failed";
        // The end holds: a later call gives it again and reads nothing more.
        const int reads_at_end = stream.reads_made;
        LinkReadEnd again = LinkReadEnd::Failed;
        auto after = co_await reader.next(LinkDeadline::max(), &again);
        EXPECT_TRUE(after.has_value() && !after->has_value());
        EXPECT_EQ(again, end);
        EXPECT_EQ(stream.reads_made, reads_at_end);
        break;
      }
      run.frames.push_back(std::to_string((*read)->message_type) + ":" + std::string((*read)->payload.view()));
    }
    run.reads = stream.reads_made;
    co_return run;
  });
}

TEST(LinkFrameReader, CutsFramesOutOfWhatEachReadBrought) {
  const std::string one = e2e::link_frame_bytes(205, "alice hi");
  const std::string two = e2e::link_frame_bytes(8100, "");
  const std::string three = e2e::link_frame_bytes(214, "3 4 5");
  const std::string large = e2e::link_frame_bytes(9, std::string(65535, 'z'));
  std::vector<ScriptedStream::Read> large_in_chunks;
  for (std::size_t at = 0; at < large.size(); at += 4096) {
    large_in_chunks.emplace_back(large.substr(at, 4096));
  }
  const boost::system::error_code reset = asio::error::connection_reset;
  struct Case {
    const char* name;
    std::vector<ScriptedStream::Read> script;
    std::uint16_t max_payload;
    std::vector<std::string> frames;
    std::string end;
    int reads; // the reads made, the one that met the end included
  };
  const std::vector<Case> cases = {
      {"three frames in one read", {one + two + three}, 100,
       {"205:alice hi", "8100:", "214:3 4 5"}, "end-of-stream", 2},
      {"a header split across reads", {one.substr(0, 1), one.substr(1, 2), one.substr(3)}, 100,
       {"205:alice hi"}, "end-of-stream", 4},
      {"a payload split across reads, the next frame behind its rest",
       {one.substr(0, 6), one.substr(6) + two + three.substr(0, 5), three.substr(5)}, 100,
       {"205:alice hi", "8100:", "214:3 4 5"}, "end-of-stream", 4},
      {"a frame of the largest payload in read-ahead chunks", large_in_chunks, 65535,
       {"9:" + std::string(65535, 'z')}, "end-of-stream", static_cast<int>(large_in_chunks.size()) + 1},
      {"a length over the limit fails after the frames before it", {one + e2e::link_frame_bytes(1, std::string(101, 'x'))},
       100, {"205:alice hi"}, "failed", 1},
      {"at the limit", {e2e::link_frame_bytes(1, std::string(100, 'x'))}, 100,
       {"1:" + std::string(100, 'x')}, "end-of-stream", 2},
      {"the stream ends inside a frame", {one + three.substr(0, 6)}, 100, {"205:alice hi"}, "end-of-stream", 2},
      {"a failed read after a whole frame", {one, reset}, 100, {"205:alice hi"}, "failed", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReaderRun run = read_until_end(c.script, c.max_payload);
    EXPECT_EQ(run.frames, c.frames);
    EXPECT_EQ(run.end, c.end);
    EXPECT_EQ(run.reads, c.reads);
  }
}

TEST(LinkFrameReader, ADeadlineBoundsOnlyTheReadsThatAreDue) {
  asio::io_context io;
  testing::LoopbackSocketPair pair = testing::loopback_socket_pair(io);
  // A whole frame and the start of the next: the first is cut without the stream, the
  // second waits for bytes that do not come until the deadline.
  asio::write(pair.far, asio::buffer(e2e::link_frame_bytes(205, "hello") + std::string("\x00\x05\x00", 3)));
  PlainLinkStream stream(std::move(pair.near));
  LinkFrameReader reader(stream, 100, true);
  const auto first = testing::run_coro(io, [&] { return reader.next(in(5s)); });
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->payload.view(), "hello");
  const auto second = testing::run_coro(io, [&] { return reader.next(in(50ms)); });
  EXPECT_EQ(second, std::unexpected(LinkDeadlineElapsed{}));
  const auto later = testing::run_coro(io, [&] { return reader.next(in(5s)); });
  EXPECT_EQ(later, std::unexpected(LinkDeadlineElapsed{})) << "a reader whose read was cut off stays ended";

  // Without a deadline a read waits as long as the peer takes.
  testing::LoopbackSocketPair quiet = testing::loopback_socket_pair(io);
  PlainLinkStream waiting(std::move(quiet.near));
  LinkFrameReader patient(waiting, 100, true);
  asio::steady_timer send_later(io, 100ms);
  send_later.async_wait([&](boost::system::error_code) {
    asio::write(quiet.far, asio::buffer(e2e::link_frame_bytes(214, "late")));
  });
  const auto late = testing::run_coro(io, [&] { return patient.next(LinkDeadline::max()); });
  ASSERT_TRUE(late.has_value() && late->has_value());
  EXPECT_EQ((*late)->payload.view(), "late");
}

TEST(LinkFrameIo, ResolvesPeerNames) {
  asio::io_context io;
  BlockingPool pool(2);
  const auto loopback = testing::run_coro(io, [&] { return resolve_peer_addresses(pool, "127.0.0.1"); });
  EXPECT_EQ(loopback, (std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")}));
  const auto unknown = testing::run_coro(io, [&] {
    return resolve_peer_addresses(pool, "no-such-host.invalid");
  });
  EXPECT_TRUE(unknown.empty());
}

} // namespace
} // namespace kestrum
