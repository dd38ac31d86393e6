/*
 * Checks the bounded queue that carries login, logout and link speed events from producers to one
 * receiver. A producer first reserves a place and gets a permit, sends its event through that
 * permit, and the place stays taken until the receiver pops the event or the unused permit is
 * dropped. The tests follow that path when the queue is full, when the receiver goes first and
 * when the producers go first. The last one connects the queue to a session registry, where a
 * failed reservation refuses the login.
 */
#include "links/lifecycle_queue.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

// Fills the fields the events are built from with values a test can recognise. The one
// terminal_flag comes out as first_terminal in a login event and as last_terminal in a logout
// event.
SessionPresence presence_of(std::string name, std::vector<std::string> channels) {
  SessionPresence presence;
  presence.handle = SessionHandle{test_session_id(3), 9};
  presence.identity.name = std::move(name);
  presence.identity.client = "client 1.0";
  presence.address = test_address("192.0.2.4");
  // Taken from the stored name because the parameter has already been moved from. "Alice" gives
  // the key "alice".
  presence.username_key = nick_key(presence.identity.name);
  presence.terminal_flag = true;
  presence.channel_names = std::move(channels);
  presence.close_code = 2;
  return presence;
}

LinkSpeedChangeRequest speed_change(std::uint8_t speed) {
  return LinkSpeedChangeRequest{.target = std::string("alice"),
                                .user_name = "Alice",
                                .by_session = false,
                                .link_speed = speed,
                                .actor = std::nullopt,
                                .completion = nullptr};
}

TEST(LifecycleQueue, PlacesAreReservedUntilTheConsumerTakesTheEvent) {
  asio::io_context io;
  auto [producer, receiver] = make_lifecycle_queue(io.get_executor(), 2);
  auto first = producer.try_reserve();
  auto second = producer.try_reserve();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(producer.try_reserve(), nullptr) << "every place is reserved";

  // A permit taken before the queue filled still delivers.
  first->send_link_speed_change(speed_change(7));
  // Dropping a permit that has sent must not free its place, which now belongs to the queued
  // event; otherwise the queue could hold more than its two.
  first.reset();
  EXPECT_EQ(producer.try_reserve(), nullptr) << "the sent event still holds its place";

  // An unused permit gives its place back.
  second.reset();
  auto third = producer.try_reserve();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(producer.try_reserve(), nullptr);

  auto event = receiver.try_pop();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<LinkSpeedChangeRequest>(*event).link_speed, 7);
  // The permit made here is a temporary and gives its place back at the end of the statement.
  EXPECT_NE(producer.try_reserve(), nullptr) << "taking the event frees its place";
  // The third permit is still held but has sent nothing: it takes up a place without being an
  // event to pop.
  EXPECT_FALSE(receiver.try_pop().has_value());
}

TEST(LifecycleQueue, GoneConsumerRefusesReservationsAndDropsLateEvents) {
  asio::io_context io;
  auto [producer, receiver] = make_lifecycle_queue(io.get_executor(), 4);
  // Reserved while the receiver still exists, since no permit can be had afterwards.
  auto permit = producer.try_reserve();
  ASSERT_NE(permit, nullptr);
  { LifecycleReceiver gone = std::move(receiver); }
  EXPECT_EQ(producer.try_reserve(), nullptr);
  permit->send_presence(presence_of("alice", {}), true); // nowhere to go; must not fail
}

TEST(LifecycleQueue, ConsumerDrainsQueuedEventsBeforeTheEnd) {
  asio::io_context io;
  auto [producer, receiver] = make_lifecycle_queue(io.get_executor(), 4);
  auto sink = std::make_shared<QueuedLifecycleSink>(producer);
  // With the sink's copy and the original this makes three producer ends. All of them are gone
  // before the permit sends, so the permit alone keeps the queue open.
  std::optional<LifecycleProducer> link_copy(producer);
  { LifecycleProducer dropped = std::move(producer); }

  auto permit = sink->try_reserve();
  ASSERT_NE(permit, nullptr);
  sink.reset();
  link_copy.reset();
  // The permit is the last producer end: its event still arrives, then the end.
  permit->send_presence(presence_of("alice", {"#a"}), false);
  permit.reset();

  auto events = testing::run_coro(io, [&]() -> asio::awaitable<std::vector<LifecycleItem>> {
    std::vector<LifecycleItem> out;
    // The loop stops when pop yields nothing, which happens once the queue is empty and no
    // producer end or permit is left. A producer end still alive here would leave it waiting.
    while (auto event = co_await receiver.pop()) {
      out.push_back(std::move(*event));
    }
    co_return out;
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SessionLogoutEvent>(events[0]));
  EXPECT_TRUE(receiver.ended());
}

TEST(LifecycleQueue, PresenceKeepsTheEntryListOnlyForALogout) {
  asio::io_context io;
  auto [producer, receiver] = make_lifecycle_queue(io.get_executor(), 4);
  // Taken before sending, as a lower bound for the event times. They count whole seconds, so an
  // equal value is fine.
  const std::uint64_t before = lifecycle_unix_seconds();
  // The same presence is sent first as a login and then as a logout. The two pops below rely on
  // events coming out in the order they were sent.
  for (const bool logged_in : {true, false}) {
    auto permit = producer.try_reserve();
    ASSERT_NE(permit, nullptr);
    permit->send_presence(presence_of("Alice", {"#one", "#two"}), logged_in);
  }
  auto login = receiver.try_pop();
  auto logout = receiver.try_pop();
  ASSERT_TRUE(login && logout);

  const auto& in = std::get<SessionLoginEvent>(*login);
  EXPECT_EQ(in.identity.name, "Alice");
  EXPECT_TRUE(in.first_terminal);
  EXPECT_GE(in.unix_time, before);

  const auto& out = std::get<SessionLogoutEvent>(*logout);
  EXPECT_EQ(out.channel_names, (std::vector<std::string>{"#one", "#two"}));
  EXPECT_EQ(out.username_key, "alice");
  EXPECT_TRUE(out.last_terminal);
  EXPECT_EQ(out.close_code, 2);
  EXPECT_GE(out.unix_time, before);
}

TEST(LifecycleQueue, RegistryRefusesALoginOnceTheConsumerIsGone) {
  asio::io_context io;
  RegistryHarness harness;
  auto [producer, receiver] = make_lifecycle_queue(io.get_executor(), 4);
  harness.reg().set_lifecycle_sink(std::make_shared<QueuedLifecycleSink>(std::move(producer)));
  // The login reserves its place in the queue through the sink, so the event is there to pop as
  // soon as the login has succeeded.
  ASSERT_TRUE(harness.try_login({.name = "alice"}).has_value());
  auto event = receiver.try_pop();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<SessionLoginEvent>(*event).identity.name, "alice");

  { LifecycleReceiver gone = std::move(receiver); }
  // With no receiver the reservation fails, and the registry turns the login away instead of
  // letting in a session whose event nobody would get.
  EXPECT_EQ(harness.try_login({.name = "bob"}).error(),
            SessionRegistryError::LifecycleBackpressure);
}

} // namespace
} // namespace kestrum
