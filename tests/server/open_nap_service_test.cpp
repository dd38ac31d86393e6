// The values the service start derives, its error texts, and a start that cannot read
// the machine's host name.

#include <cstdint>
#include <limits>
#include <string>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "open_nap_service.hpp"
#include "persistence/account_fixture.hpp"
#include "persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

// Half the processors, rounded down and held between 1 and 4: 3 gives 1, 6 gives 3, and 16 and 64
// both give 4. An unknown count of 0 still gives 1.
TEST(OpenNapServiceStart, EventConcurrencyFromProcessors) {
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {16, 4}, {64, 4}};
  for (const auto& [parallelism, concurrency] : cases) {
    EXPECT_EQ(event_concurrency_for(parallelism), concurrency) << parallelism;
  }
}

TEST(OpenNapServiceStart, SessionOutboxLimit) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    std::uint64_t memory, sessions, frame_capacity, limit;
  };
  // A quarter of 16 GiB is 4294967296 bytes, which over 1000 sessions is 4294967 each. Over 65535
  // sessions it is 65537, two bytes short of a frame, so the frame capacity wins. Without that
  // floor a session could not queue even one full frame.
  const Case cases[] = {
      {16 * kGiB, 1000, 65539, 4294967},  // a quarter of the memory shared out
      {16 * kGiB, 65535, 65539, 65539},   // raised to one whole frame
      {0, 1000, 65539, 65539},            // memory unknown
      {4 * kGiB, 0, 1028, kGiB},          // a limit of 0 shares as 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_outbox_limit_for(c.memory, c.sessions, c.frame_capacity), c.limit)
        << c.memory << " " << c.sessions;
  }
}

TEST(OpenNapServiceStart, FrameCapacity) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The capacity is the payload limit plus 4 bytes, so the largest limit that fits is the maximum
  // minus 4; one more must give an error and not wrap round to a tiny capacity.
  EXPECT_EQ(frame_capacity_for(65535), 65539U);
  EXPECT_EQ(frame_capacity_for(kMax - 4), kMax);
  const auto overflow = frame_capacity_for(kMax - 3);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(error_text(overflow.error()), "OpenNap frame capacity overflow");
}

TEST(OpenNapServiceStart, ErrorTexts) {
  using K = OpenNapStartError::Kind;
  // Two kinds append their detail after a colon; the other two are fixed sentences.
  const std::pair<OpenNapStartError, std::string> cases[] = {
      {{K::HostNameUnavailable, ""}, "OS hostname is unavailable"},
      {{K::PersistentSettings, "persistent storage failed"},
       "OpenNap persistent settings failed: persistent storage failed"},
      {{K::InvalidRuntimeConfiguration, ""}, "OpenNap runtime configuration is invalid"},
      {{K::Observability, "no log"}, "OpenNap observability startup failed: no log"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error_text(error), text);
  }
}

TEST(OpenNapServiceStart, MissingSettingsWithoutAHostNameFail) {
  testing::AccountDatabase store;
  testing::ScratchDir root;
  boost::asio::io_context io;
  // The last input stands in for the host name lookup and finds none, which the start needs here
  // because the test has stored no settings.
  OpenNapServiceInputs inputs{store.database(), root.path() / "logs", 2, root.path(),
                              [] { return std::optional<std::string>(); }};
  // Turns either result into a string inside the coroutine, so a start that wrongly succeeds shows
  // up as `started` in the failed comparison.
  const std::string outcome = testing::run_coro(io, [&]() -> boost::asio::awaitable<std::string> {
    auto started = co_await start_open_nap_service(std::move(inputs));
    co_return started ? std::string("started") : error_text(started.error());
  });
  EXPECT_EQ(outcome, "OS hostname is unavailable");
  // Guards the order of the start: a failure this early must leave no directory behind.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "kestrum-server"))
      << "nothing is made before the settings are read";
}

} // namespace
} // namespace kestrum
