#include "persistence/access/connection_limits.hpp"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(ConnectionLimits, ACellCreatedWithoutSettingsHoldsTheDefaults) {
  EXPECT_EQ(ConnectionLimitsCell{}.load(), (ConnectionLimits{3, 0, true}));
}

TEST(ConnectionLimits, LoadsReturnExactlyWhatWasCreatedOrStored) {
  // Extremes of each field catch a field bleeding into its neighbour.
  const ConnectionLimits cases[] = {
      {0, 0, false}, {65535, 0, false},    {0, 65535, false},
      {0, 0, true},  {65535, 65535, true}, {10, 60, false},
  };
  for (const auto& limits : cases) {
    SCOPED_TRACE(::testing::Message()
                 << limits.max_connections_per_ip << "/" << limits.max_new_logins_per_minute << "/"
                 << limits.reconnect_cooldown_enabled);
    const auto created =
        new_connection_limits(limits.max_connections_per_ip, limits.max_new_logins_per_minute,
                              limits.reconnect_cooldown_enabled);
    EXPECT_EQ(created.load(), limits);

    const ConnectionLimitsCell stored;
    store_connection_limits(stored, limits.max_connections_per_ip, limits.max_new_logins_per_minute,
                            limits.reconnect_cooldown_enabled);
    EXPECT_EQ(stored.load(), limits);
  }
}

TEST(ConnectionLimits, EveryCopyOfTheHandleSeesAStore) {
  const auto original = new_connection_limits(3, 0, true);
  const ConnectionLimitsCell copy = original;
  ConnectionLimitsCell moved_from = original;
  const ConnectionLimitsCell moved = std::move(moved_from);

  store_connection_limits(copy, 10, 60, false);
  const std::vector<const ConnectionLimitsCell*> handles{&original, &copy, &moved, &moved_from};
  for (const ConnectionLimitsCell* cell : handles) {
    EXPECT_EQ(cell->load(), (ConnectionLimits{10, 60, false}));
  }
  EXPECT_EQ(new_connection_limits(3, 0, true).load(),
            (ConnectionLimits{3, 0, true}))
      << "a separate cell is not affected";
}

TEST(ConnectionLimits, ReadersNeverSeeAMixOfTwoStores) {
  const ConnectionLimits first{1, 2, true};
  const ConnectionLimits second{65535, 65534, false};
  const auto cell =
      new_connection_limits(first.max_connections_per_ip, first.max_new_logins_per_minute,
                            first.reconnect_cooldown_enabled);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto seen = cell.load();
        if (seen != first && seen != second) {
          torn.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    cell.store(i % 2 == 0 ? second : first);
  }
  done.store(true);
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(torn.load(), 0);
}

} // namespace
} // namespace kestrum
