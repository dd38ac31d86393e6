#include "links/link_notifier.hpp"

#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

TEST(NoLinkNotifier, CompletesAtOnce) {
  boost::asio::io_context io;
  const std::shared_ptr<LinkNotifier> notifier = std::make_shared<NoLinkNotifier>();
  bool completed = false;
  testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
    co_await notifier->notify_listeners_changed();
    completed = true;
  });
  EXPECT_TRUE(completed);
}

} // namespace
} // namespace kestrum
