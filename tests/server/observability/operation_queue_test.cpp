#include "observability/operation_queue.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// What the consumer receives through receive_gathering(wanted) until the queue ends.
std::vector<std::string> gather_all(OperationQueueReceiver<std::string>& receiver,
                                    std::size_t wanted) {
  std::vector<std::string> got;
  while (std::optional<std::string> item = receiver.receive_gathering(wanted)) {
    got.push_back(std::move(*item));
  }
  return got;
}

// Whichever way items are sent, the consumer gets every one, in sending order, the
// gathered ones included when the last sender goes before they fill the batch.
TEST(OperationQueue, GatheringConsumerGetsEveryItemInOrder) {
  struct Send {
    std::string item;
    QueueWake wake;
  };
  struct Case {
    const char* name;
    std::size_t wanted;
    std::vector<Send> sends;
  };
  using enum QueueWake;
  const std::vector<Case> cases = {
      {"fewer gathered than wanted, then the end", 100, {{"a", WhenGathered}, {"b", WhenGathered}}},
      {"a batch exactly", 3, {{"a", WhenGathered}, {"b", WhenGathered}, {"c", WhenGathered}}},
      {"gathered then one sent now", 100, {{"a", WhenGathered}, {"b", WhenGathered}, {"c", Now}}},
      {"now between gathered", 100, {{"a", WhenGathered}, {"b", Now}, {"c", WhenGathered}}},
      {"all now", 100, {{"a", Now}, {"b", Now}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_operation_queue<std::string>(0);
    std::vector<std::string> got;
    std::thread consumer([&, &queue = receiver] { got = gather_all(queue, c.wanted); });
    std::vector<std::string> sent;
    for (const Send& send : c.sends) {
      std::string item = send.item;
      EXPECT_EQ(sender.try_send(item, send.wake), QueueSend::Accepted);
      sent.push_back(send.item);
    }
    sender.reset();
    consumer.join();
    EXPECT_EQ(got, sent);
  }
}

// An item sent now reaches a consumer that waits for a larger batch while senders stay:
// it gets the gathered items before it and that item, and is not kept for the batch.
TEST(OperationQueue, ItemSentNowEndsTheWaitForABatch) {
  auto [sender, receiver] = make_operation_queue<std::string>(0);
  std::vector<std::string> got;
  std::thread consumer([&, &queue = receiver] {
    for (int i = 0; i < 3; ++i) {
      got.push_back(queue.receive_gathering(100).value_or("none"));
    }
  });
  EXPECT_EQ(sender.try_send(std::string("a"), QueueWake::WhenGathered), QueueSend::Accepted);
  EXPECT_EQ(sender.try_send(std::string("b"), QueueWake::WhenGathered), QueueSend::Accepted);
  EXPECT_EQ(sender.try_send(std::string("c"), QueueWake::Now), QueueSend::Accepted);
  consumer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

} // namespace
} // namespace kestrum
