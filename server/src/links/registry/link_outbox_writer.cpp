#include "links/registry/link_outbox_writer.hpp"

#include <atomic>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/frame.hpp"

namespace kestrum {

boost::asio::awaitable<void> run_link_outbox_writer(std::shared_ptr<LinkOutbox> outbox,
                                                    std::shared_ptr<LinkStream> stream,
                                                    bool big_endian,
                                                    std::chrono::steady_clock::duration write_limit) {
  const auto executor = co_await boost::asio::this_coro::executor;
  struct Wake {
    explicit Wake(const boost::asio::any_io_executor& ex)
        : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    std::atomic<bool> signalled{false};
  };
  const auto wake = std::make_shared<Wake>(executor);
  outbox->set_waker([executor, weak = std::weak_ptr<Wake>(wake)] {
    if (const auto state = weak.lock()) {
      state->signalled.store(true);
      boost::asio::post(executor, [weak] {
        if (const auto alive = weak.lock()) {
          alive->timer.cancel();
        }
      });
    }
  });
  for (;;) {
    wake->signalled.store(false);
    std::vector<LinkOutboxItem> items = outbox->take();
    if (items.empty()) {
      if (outbox->closed()) {
        break;
      }
      if (!wake->signalled.load()) {
        wake->timer.expires_at(boost::asio::steady_timer::time_point::max());
        (void)co_await wake->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      continue;
    }
    for (const LinkOutboxItem& item : items) {
      auto bytes = encode_link_frame(item.frame, protocol::kWireMaxPayload, big_endian);
      if (!bytes) {
        continue; // the registry never queues a frame a header cannot announce
      }
      const auto written = co_await write_frame_within(
          *stream, std::move(*bytes), std::chrono::steady_clock::now() + write_limit);
      if (!written || *written) {
        outbox->close();
        outbox->set_waker({});
        co_return;
      }
    }
  }
  outbox->set_waker({});
}

} // namespace kestrum
