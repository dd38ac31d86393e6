/*
 * Finds the terminal's outbox through a registry snapshot, polls it until a slot can be reserved,
 * then queues a completion signal and waits on a one-shot for the answer.
 */
#include "delivery/terminal_queue_barrier.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/one_shot.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

namespace {

// How often a full queue is looked at again.
constexpr std::chrono::milliseconds kSlotPoll{10};

} // namespace

boost::asio::awaitable<bool> await_terminal_queue_drain(std::shared_ptr<const SessionRegistry> registry,
                                                        SessionHandle terminal) {
  const std::optional<SessionSnapshot> snapshot =
      registry ? registry->snapshot_by_session(terminal) : std::nullopt;
  if (!snapshot) {
    co_return false;
  }
  auto [sender, receiver] = make_one_shot<bool>();
  std::optional<OutboxSlotPermit> permit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto reserved = snapshot->outbox.reserve_slot();
    if (reserved) {
      permit.emplace(std::move(*reserved));
      break;
    }
    // Any refusal other than Closed counts as a full queue and is tried again after 10 ms. A
    // closed queue has to end the loop here, or the wait would go on without end.
    if (reserved.error() == OutboxSendStatus::Closed) {
      co_return false;
    }
    timer.expires_after(kSlotPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  OutboxMessage request;
  request.kind = OutboxMessage::Kind::CompletionSignal;
  // The queued message takes over the sender, so nothing in this coroutine keeps it alive. If the
  // wait ends without a value, value_or below turns that into false.
  request.signal = std::make_shared<OneShotSender<bool>>(std::move(sender));
  force_push_to_terminal(std::move(*permit), std::move(request));
  const std::optional<bool> answer = co_await receiver.wait();
  co_return answer.value_or(false);
}

} // namespace kestrum
