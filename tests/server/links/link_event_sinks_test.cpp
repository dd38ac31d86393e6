#include "links/link_event_sinks.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

class RemoteDirectory final : public UserDirectory {
public:
  std::optional<NetworkUserView> lookup_network_user(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<RemoteLocation> remote_locations(std::string_view) const override { return {}; }
  UserPresence find_user_presence(std::string_view) const override {
    return {UserPresence::Kind::Remote, 4};
  }
};

class ThreadRecordingStore final : public LinkedPointBalanceStore {
public:
  std::vector<std::thread::id> threads;
  std::expected<std::optional<AccountRef>, AccountStoreError>
  load_link_sync_credentials(std::string_view, std::string_view) override {
    threads.push_back(std::this_thread::get_id());
    return AccountRef{};
  }
  std::expected<void, PointError> apply_linked_point_balance(const AccountRef&, std::int64_t,
                                                             std::optional<std::int64_t>,
                                                             bool) override {
    threads.push_back(std::this_thread::get_id());
    return {};
  }
};

TEST(LinkInboundSink, PointBalanceStoreWorkRunsOnThePoolNotTheLinkTask) {
  BlockingPool pool(2);
  auto store = std::make_shared<ThreadRecordingStore>();
  auto identity = LocalLinkIdentity::create("KESTRUM 1.3.20", "19", 7, "kestrum", "");
  ASSERT_TRUE(identity.has_value());
  auto sink = std::make_shared<LinkInboundSink>(
      LinkSinkHandles{.directory = std::make_shared<RemoteDirectory>(), .points = store, .pool = &pool},
      *identity, LinkRuntimeSettings{});

  asio::io_context io;
  LinkedPointBalanceReport report{.variant = 1,
                                  .nick = "Alice",
                                  .sending_link = 4,
                                  .credential_selector = "sel",
                                  .balance = 10,
                                  .update_time = std::nullopt};
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    co_await sink->linked_point_balance(std::move(report));
  });

  ASSERT_EQ(store->threads.size(), 2u);
  for (const std::thread::id thread : store->threads) {
    EXPECT_NE(thread, std::this_thread::get_id());
  }
}

} // namespace
} // namespace kestrum
