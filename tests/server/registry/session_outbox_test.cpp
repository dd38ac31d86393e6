#include "registry/session_outbox.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/event_loop.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

using protocol::SharedBytes;

// A message carrying one frame of each given length.
OutboxMessage message_of(std::initializer_list<std::size_t> frame_lengths) {
  OutboxMessage message;
  for (const std::size_t length : frame_lengths) {
    message.frames.push_back(SharedBytes::copy_of(std::string(length, 'f')));
  }
  return message;
}

TEST(OutboxMessageCost, SixtyFourPlusEachFrameAndThirtyTwo) {
  EXPECT_EQ(outbox_message_cost(message_of({})), 64u);
  EXPECT_EQ(outbox_message_cost(message_of({0})), 96u);
  EXPECT_EQ(outbox_message_cost(message_of({2000})), 2096u);
  EXPECT_EQ(outbox_message_cost(message_of({10, 20, 30})), 64u + 42 + 52 + 62);
}

// A sequence of sends into one outbox with a byte budget and room for many messages;
// `take` first lets the session take the oldest queued message out.
struct BudgetStep {
  bool take = false;
  std::size_t frame_length = 0; // the message carries one frame of this length
  OutboxSendStatus status = OutboxSendStatus::Sent;
  std::uint64_t used_after = 0;
};

struct BudgetCase {
  const char* what;
  std::uint64_t limit;
  std::vector<BudgetStep> steps;
};

// The queue holds one message per 64 bytes of the limit, and at least one.
TEST(SessionOutbox, QueuePlacesFollowTheByteLimit) {
  boost::asio::io_context io;
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 1}, {127, 1}, {128, 2}, {65536, 1024}};
  for (const auto& [limit, places] : cases) {
    auto [sender, receiver] = make_session_outbox(io.get_executor(), limit);
    std::vector<OutboxSlotPermit> taken;
    while (auto permit = sender.reserve_slot()) {
      taken.push_back(std::move(*permit));
      ASSERT_LE(taken.size(), places) << limit;
    }
    EXPECT_EQ(taken.size(), places) << limit;
  }
}

TEST(BudgetedSender, ReservesWithinTheByteBudget) {
  using enum OutboxSendStatus;
  const BudgetCase cases[] = {
      {"an empty outbox admits one message larger than the whole budget",
       1000,
       {{false, 2000, Sent, 2096},
        {false, 0, Full, 2096}, // even a small one waits until the session has read
        {true, 0, Sent, 96}}},
      {"a total exactly at the limit is admitted",
       1000,
       {{false, 808, Sent, 904}, {false, 0, Sent, 1000}, {false, 0, Full, 1000}}},
      {"one byte over the limit is refused",
       1000,
       {{false, 808, Sent, 904}, {false, 1, Full, 904}, {false, 0, Sent, 1000}}},
      {"reading gives the estimate back",
       300,
       {{false, 100, Sent, 196},
        {false, 10, Full, 196},
        {true, 10, Sent, 106},
        {true, 0, Sent, 96}}},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    auto queue = std::make_shared<OutboxQueue>(io.get_executor(), 64);
    auto budget = std::make_shared<SessionOutboxBudget>(c.limit);
    BudgetedSender sender(queue, budget);
    BudgetedReceiver receiver(queue, budget);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const BudgetStep& step = c.steps[i];
      if (step.take) {
        const auto taken = testing::run_coro(io, [&] { return receiver.recv(); });
        ASSERT_TRUE(taken.has_value());
      }
      OutboxSendResult result =
          try_send_within_byte_budget(sender, message_of({step.frame_length}));
      EXPECT_EQ(result.status, step.status);
      EXPECT_EQ(result.returned.has_value(), step.status != Sent);
      if (result.returned) {
        ASSERT_EQ(result.returned->frames.size(), 1u);
        EXPECT_EQ(result.returned->frames[0].size(), step.frame_length);
      }
      EXPECT_EQ(budget->used(), step.used_after);
    }
  }
}

TEST(BudgetedSender, AQueueRefusalGivesTheReservationAndTheMessageBack) {
  boost::asio::io_context io;
  auto queue = std::make_shared<OutboxQueue>(io.get_executor(), 1);
  auto budget = std::make_shared<SessionOutboxBudget>(100000);
  BudgetedSender sender(queue, budget);
  auto receiver = std::make_unique<BudgetedReceiver>(queue, budget);

  ASSERT_EQ(try_send_within_byte_budget(sender, message_of({10})).status, OutboxSendStatus::Sent);
  EXPECT_EQ(budget->used(), 106u);
  OutboxSendResult full = try_send_within_byte_budget(sender, message_of({500, 7}));
  EXPECT_EQ(full.status, OutboxSendStatus::Full);
  EXPECT_EQ(budget->used(), 106u);
  ASSERT_TRUE(full.returned.has_value());
  ASSERT_EQ(full.returned->frames.size(), 2u);
  EXPECT_EQ(full.returned->frames[0].view(), std::string(500, 'f'));
  EXPECT_EQ(full.returned->frames[1].view(), std::string(7, 'f'));

  // The session goes away: every later send is Closed and reserves nothing.
  receiver.reset();
  OutboxSendResult closed = try_send_within_byte_budget(sender, message_of({3}));
  EXPECT_EQ(closed.status, OutboxSendStatus::Closed);
  ASSERT_TRUE(closed.returned.has_value());
  EXPECT_EQ(closed.returned->frames[0].view(), "fff");
  EXPECT_EQ(budget->used(), 106u);
}

TEST(BudgetedSender, WithoutABudgetOnlyTheQueueBounds) {
  boost::asio::io_context io;
  auto queue = std::make_shared<OutboxQueue>(io.get_executor(), 2);
  BudgetedSender sender(queue, nullptr);
  BudgetedReceiver receiver(queue, nullptr);
  EXPECT_EQ(try_send_within_byte_budget(sender, message_of({60000})).status,
            OutboxSendStatus::Sent);
  EXPECT_EQ(try_send_within_byte_budget(sender, message_of({60000})).status,
            OutboxSendStatus::Sent);
  EXPECT_EQ(try_send_within_byte_budget(sender, message_of({1})).status, OutboxSendStatus::Full);
  const auto taken = testing::run_coro(io, [&] { return receiver.recv(); });
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->frames[0].size(), 60000u);
  EXPECT_EQ(try_send_within_byte_budget(sender, message_of({1})).status, OutboxSendStatus::Sent);

  EXPECT_EQ(try_send_within_byte_budget(BudgetedSender(), message_of({1})).status,
            OutboxSendStatus::Closed);
}

// A write run's take: which queued messages one take hands out, in order, and that it
// gives their slots and estimates back while the rest stay queued for the next one.
TEST(BudgetedReceiver, ARunTakesWhatTheRunWantsUnderOneLook) {
  struct Queued {
    std::size_t frame_length = 0;
    bool plain = true; // otherwise a liveness probe with one frame
  };
  struct Case {
    const char* what;
    std::vector<Queued> queued;
    std::uint64_t run_bytes;
    std::uint64_t run_limit;
    std::size_t room;
    std::size_t taken;
  };
  const Case cases[] = {
      {"everything, when it all fits", {{4}, {4}, {4}}, 0, 100, 8, 3},
      {"up to the message that brings the run to its limit", {{4}, {4}, {4}, {4}}, 0, 8, 8, 2},
      {"up to the one that crosses it", {{4}, {5}, {4}}, 1, 8, 8, 2},
      {"nothing, when the run is at its limit already", {{4}}, 8, 8, 8, 0},
      {"a message of another kind, which ends the run", {{4}, {4, false}, {4}}, 0, 100, 8, 2},
      {"no more than the room given", {{1}, {1}, {1}, {1}, {1}}, 0, 100, 2, 2},
      {"nothing from an empty outbox", {}, 0, 100, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    auto [sender, receiver] = make_session_outbox(io.get_executor(), 100000);
    std::uint64_t queued_cost = 0;
    std::vector<std::uint64_t> costs;
    for (std::size_t i = 0; i < c.queued.size(); ++i) {
      OutboxMessage message;
      message.frames.push_back(SharedBytes::copy_of(std::string(c.queued[i].frame_length,
                                                                static_cast<char>('a' + i))));
      if (!c.queued[i].plain) {
        message.kind = OutboxMessage::Kind::LivenessProbe;
      }
      costs.push_back(outbox_message_cost(message));
      queued_cost += costs.back();
      ASSERT_EQ(try_send_within_byte_budget(sender, std::move(message)).status,
                OutboxSendStatus::Sent);
    }
    std::vector<OutboxMessage> into(c.room);
    OutboxRunTake run(c.run_bytes, c.run_limit);
    ASSERT_EQ(receiver.try_recv_run(into, run), c.taken);
    std::uint64_t taken_cost = 0;
    for (std::size_t i = 0; i < c.taken; ++i) {
      ASSERT_EQ(into[i].frames.size(), 1u);
      EXPECT_EQ(into[i].frames[0].view(),
                std::string(c.queued[i].frame_length, static_cast<char>('a' + i)));
      taken_cost += costs[i];
    }
    EXPECT_EQ(sender.budget()->used(), queued_cost - taken_cost);
    // The rest wait in their order.
    for (std::size_t i = c.taken; i < c.queued.size(); ++i) {
      std::optional<OutboxMessage> next = receiver.try_recv();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->frames[0].view(),
                std::string(c.queued[i].frame_length, static_cast<char>('a' + i)));
    }
    EXPECT_FALSE(receiver.may_hold_messages());
    EXPECT_EQ(sender.budget()->used(), 0u);
  }
}

// Many threads racing on one budget never reserve more than the limit once it holds
// something, and the count matches what was queued.
TEST(BudgetedSender, ConcurrentSendersNeverOvershootTheLimit) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_session_outbox(io.get_executor(), 64 * 1000);
  std::atomic<std::uint64_t> sent = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&sent, own = sender] {
      for (int i = 0; i < 400; ++i) {
        if (try_send_within_byte_budget(own, message_of({})).status == OutboxSendStatus::Sent) {
          ++sent;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(sent.load(), 1000u);
  EXPECT_EQ(sender.budget()->used(), 64u * 1000);
}

// Pushes racing the close from other threads: each push is either refused or queued
// before the close (and then discarded by it); after the close nothing is handed out,
// and the bell the session attached has been rung by the close.
TEST(OutboxQueue, APushRacingTheCloseIsRefusedOrDiscarded) {
  for (int round = 0; round < 20; ++round) {
    boost::asio::io_context io;
    auto queue = std::make_shared<OutboxQueue>(io.get_executor(), 1000000);
    auto bell = std::make_shared<WakeBell>(io.get_executor());
    queue->attach(bell);
    std::atomic<int> accepted_after_close{0};
    std::atomic<bool> closed{false};
    std::vector<std::thread> pushers;
    for (int t = 0; t < 4; ++t) {
      pushers.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          const bool was_closed = closed.load(std::memory_order_acquire);
          if (queue->try_push(message_of({1})) && was_closed) {
            accepted_after_close.fetch_add(1);
          }
        }
      });
    }
    queue->close();
    closed.store(true, std::memory_order_release);
    for (std::thread& pusher : pushers) {
      pusher.join();
    }
    EXPECT_EQ(accepted_after_close.load(), 0);
    EXPECT_FALSE(queue->is_open());
    EXPECT_FALSE(queue->try_pop().has_value());
    EXPECT_TRUE(bell->take_pending());
    EXPECT_FALSE(testing::run_coro(io, [&] { return queue->pop(); }).has_value());
  }
}

// A session on one event loop and a sender on another: the session's wake-ups cross
// through its loop's wake queue, folded into batches.
struct CrossLoopOutbox {
  EventLoop sender_loop{0};
  EventLoop session_loop{1};
  std::pair<BudgetedSender, BudgetedReceiver> outbox =
      make_session_outbox(session_loop.executor(), 64 * 200); // room for some 100 messages

  CrossLoopOutbox() {
    EXPECT_TRUE(sender_loop.start());
    EXPECT_TRUE(session_loop.start());
  }
  // As the runtime does: no loop may still run (and flush wake-ups towards the other)
  // once either loop's queue is gone.
  ~CrossLoopOutbox() {
    sender_loop.stop();
    session_loop.stop();
    sender_loop.join();
    session_loop.join();
    sender_loop.shut_down_context();
    session_loop.shut_down_context();
  }
  CrossLoopOutbox(const CrossLoopOutbox&) = delete;
  CrossLoopOutbox& operator=(const CrossLoopOutbox&) = delete;
};

OutboxMessage numbered_message(std::uint32_t number) {
  OutboxMessage message;
  message.frames.push_back(SharedBytes::copy_of(std::to_string(number)));
  return message;
}

// Takes `count` messages (or fewer when the outbox closes), then drops the receiver,
// which closes the outbox as a session's end does.
boost::asio::awaitable<void> take_numbers(BudgetedReceiver receiver, std::uint32_t count,
                                          std::shared_ptr<std::vector<std::uint32_t>> taken,
                                          std::shared_ptr<std::promise<void>> done) {
  while (taken->size() < count) {
    std::optional<OutboxMessage> message = co_await receiver.recv();
    if (!message) {
      break;
    }
    taken->push_back(static_cast<std::uint32_t>(std::stoul(std::string(message->frames.front().view()))));
  }
  done->set_value();
}

// Sends numbers from 0 until `count` are sent or the outbox is closed, in bursts of 32
// with a turn of the loop between them; a full outbox is retried after a turn.
boost::asio::awaitable<void> send_numbers(BudgetedSender sender, std::uint32_t count,
                                          std::shared_ptr<std::uint32_t> sent,
                                          std::shared_ptr<std::promise<void>> done) {
  const auto executor = co_await boost::asio::this_coro::executor;
  while (*sent < count) {
    const OutboxSendStatus status = try_send_within_byte_budget(sender, numbered_message(*sent)).status;
    if (status == OutboxSendStatus::Closed) {
      break;
    }
    if (status == OutboxSendStatus::Sent) {
      ++*sent;
    }
    if (status == OutboxSendStatus::Full || *sent % 32 == 0) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
  }
  done->set_value();
}

// A session on one loop that takes `take` numbers while a sender on the other loop sends
// up to `send` of them, both started at once.
struct NumberExchange {
  NumberExchange(CrossLoopOutbox& loops, std::uint32_t take, std::uint32_t send) {
    boost::asio::co_spawn(loops.session_loop.executor(),
                          take_numbers(std::move(loops.outbox.second), take, taken, session_done),
                          boost::asio::detached);
    boost::asio::co_spawn(loops.sender_loop.executor(),
                          send_numbers(loops.outbox.first, send, sent, sender_done),
                          boost::asio::detached);
  }

  std::shared_ptr<std::vector<std::uint32_t>> taken =
      std::make_shared<std::vector<std::uint32_t>>();
  std::shared_ptr<std::uint32_t> sent = std::make_shared<std::uint32_t>(0);
  std::shared_ptr<std::promise<void>> session_done = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> sender_done = std::make_shared<std::promise<void>>();
};

TEST(BudgetedReceiver, OneSendersMessagesFromAnotherLoopArriveInTheirOrder) {
  constexpr std::uint32_t kMessages = 20000;
  CrossLoopOutbox loops;
  NumberExchange exchange(loops, kMessages, kMessages);
  ASSERT_EQ(exchange.session_done->get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  exchange.sender_done->get_future().wait();
  ASSERT_EQ(exchange.taken->size(), kMessages);
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    ASSERT_EQ((*exchange.taken)[i], i) << "a message overtook another";
  }
}

// The session ends after a few messages while the sender on the other loop keeps
// sending: the sender meets Closed, the session took a prefix of what was sent in its
// order, and whatever was queued or on its way is dropped safely.
TEST(BudgetedReceiver, ASessionEndingWhileMessagesComeFromAnotherLoopDropsTheRest) {
  for (std::uint32_t round = 0; round < 20; ++round) {
    const std::uint32_t kept = 50 + round * 37;
    CrossLoopOutbox loops;
    NumberExchange exchange(loops, kept, 1000000);
    ASSERT_EQ(exchange.sender_done->get_future().wait_for(std::chrono::seconds(60)),
              std::future_status::ready);
    exchange.session_done->get_future().wait();
    ASSERT_EQ(exchange.taken->size(), kept);
    EXPECT_GE(*exchange.sent, kept);
    for (std::uint32_t i = 0; i < kept; ++i) {
      ASSERT_EQ((*exchange.taken)[i], i);
    }
    EXPECT_EQ(try_send_within_byte_budget(loops.outbox.first, numbered_message(0)).status,
              OutboxSendStatus::Closed);
  }
}

} // namespace
} // namespace kestrum
