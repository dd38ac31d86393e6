// The writer of a link that bundles (the most compression, big-endian headers): what
// waits together goes out in compressed bundles of at most 4091 frame bytes, a flagged
// frame alone, and a frame too long for a bundle ends the link. On a link that does not
// bundle every frame goes out as it is. Each frame's completion is marked once it has
// gone out, and only then.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "links/frames/compressed_bundle.hpp"
#include "async/race.hpp"
#include "links/registry/link_outbox_writer.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace kestrum::race_operators;
using kestrum::race_operators::operator&&;

struct BundleItem {
  std::size_t payload = 0; // bytes of 'x'; the frame is four bytes longer
  std::uint8_t flag = 0;
};

// What the peer read: per frame on the wire, its type and, for a bundle, the payload
// sizes of its inner frames.
struct BundleWritten {
  std::uint16_t type = 0;
  std::vector<std::size_t> inner;
  bool operator==(const BundleWritten&) const = default;
};

struct BundleRun {
  std::vector<BundleWritten> written;
  bool closed_by_writer = false;
  std::vector<bool> marked; // per item: its completion says written
};

// Queues `items` on a fresh outbox, runs the writer over a loopback connection and reads
// what reaches the other end. The outbox is closed after the items unless `leave_open`:
// then only the writer itself can end.
BundleRun run_bundle_writer(const std::vector<BundleItem>& items, bool bundled, bool leave_open = false) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto outbox = std::make_shared<LinkOutbox>("peer");
  std::vector<std::shared_ptr<LinkSendCompletion>> completions;
  for (const BundleItem& item : items) {
    auto frame = make_link_frame(404, protocol::SharedBytes::copy_of(std::string(item.payload, 'x')));
    completions.push_back(std::make_shared<LinkSendCompletion>());
    EXPECT_EQ(outbox->push(std::move(*frame), item.flag, completions.back()), LinkPush::Queued);
  }
  if (!leave_open) {
    outbox->close();
  }
  BundleRun run;
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    tcp::socket near(io);
    auto connect = [&]() -> asio::awaitable<void> {
      co_await near.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    };
    auto accept = [&]() -> asio::awaitable<tcp::socket> {
      co_return co_await acceptor.async_accept(asio::use_awaitable);
    };
    auto both = co_await (connect() && accept());
    auto writer_stream = std::make_shared<PlainLinkStream>(std::move(near));
    PlainLinkStream far(std::move(both));
    auto write = [&]() -> asio::awaitable<void> {
      const LinkWriteForm form{.big_endian = true, .bundled = bundled, .utf8 = true};
      co_await run_link_outbox_writer(outbox, writer_stream, form, 5s);
      run.closed_by_writer = leave_open && outbox->closed();
      writer_stream.reset(); // the peer sees the end
    };
    auto read = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto frame = co_await read_link_frame_within(far, 65535, true, std::chrono::steady_clock::now() + 5s);
        if (!frame || !*frame) {
          co_return;
        }
        BundleWritten seen{(*frame)->message_type, {}};
        if (seen.type == 8016) {
          auto inner = decode_compressed_bundle((*frame)->payload.view(), 65535);
          EXPECT_TRUE(inner.has_value());
          for (const LinkFrame& each : inner.value_or(std::vector<LinkFrame>{})) {
            seen.inner.push_back(each.payload.size());
          }
        } else {
          seen.inner.push_back((*frame)->payload.size());
        }
        run.written.push_back(std::move(seen));
      }
    };
    co_await (write() && read());
  });
  for (const auto& completion : completions) {
    run.marked.push_back(completion->written());
  }
  return run;
}

TEST(LinkOutboxBundles, WaitingFramesShareBundlesUpToTheirFill) {
  struct Case {
    const char* name;
    std::vector<BundleItem> items;
    bool bundled;
    std::vector<BundleWritten> written;
  };
  const std::vector<Case> cases = {
      {"three 2000-byte frames: two fill a bundle, the third starts the next",
       {{1996}, {1996}, {1996}}, true, {{8016, {1996, 1996}}, {8016, {1996}}}},
      {"frames that fit exactly", {{2041}, {2042}}, true, {{8016, {2041, 2042}}}},
      {"a flagged frame goes alone", {{10}, {20, 1}, {30}, {40}}, true,
       {{8016, {10}}, {8016, {20}}, {8016, {30, 40}}}},
      {"a link that does not bundle", {{1996}, {1996}, {20, 1}}, false,
       {{404, {1996}}, {404, {1996}}, {404, {20}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BundleRun run = run_bundle_writer(c.items, c.bundled);
    EXPECT_EQ(run.written, c.written);
    EXPECT_EQ(run.marked, std::vector<bool>(c.items.size(), true));
  }
}

TEST(LinkOutboxBundles, AFrameLongerThanABundleEndsTheLink) {
  // The frame before it still goes out; the long one and what follows do not.
  const BundleRun run = run_bundle_writer({{100}, {5000}, {100}}, true, true);
  EXPECT_EQ(run.written, (std::vector<BundleWritten>{{8016, {100}}}));
  EXPECT_TRUE(run.closed_by_writer);
  EXPECT_EQ(run.marked, (std::vector<bool>{true, false, false}));
  // Flagged, the same frame goes alone in its own bundle.
  const BundleRun alone = run_bundle_writer({{100}, {3000, 1}}, true);
  EXPECT_EQ(alone.written, (std::vector<BundleWritten>{{8016, {100}}, {8016, {3000}}}));
}

} // namespace
} // namespace kestrum
