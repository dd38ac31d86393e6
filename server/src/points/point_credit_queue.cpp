#include "points/point_credit_queue.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/bounded_queue.hpp"
#include "async/task_handle.hpp"
#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

void point_credit_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_POINTS_DEGRADED").field("error_id", error_id).emit();
}

// What the sink and its task share. The sink going away sets `closing` and queues an
// empty credit (no producer submits one), which wakes a task waiting for work; when the
// queue is full the task is busy and sees the flag before it waits again.
struct CreditState {
  CreditState(boost::asio::any_io_executor executor, std::size_t capacity)
      : queue(std::move(executor), std::max<std::size_t>(capacity, 1)) {}
  BoundedQueue<PointCredit> queue;
  std::atomic<bool> closing{false};
};

class QueuedPointCredits final : public PointCreditSink {
public:
  explicit QueuedPointCredits(std::shared_ptr<CreditState> state) : state_(std::move(state)) {}
  ~QueuedPointCredits() override { close(); }
  QueuedPointCredits(const QueuedPointCredits&) = delete;
  QueuedPointCredits& operator=(const QueuedPointCredits&) = delete;

  void submit(PointCredit credit) override {
    if (state_->closing.load()) {
      return;
    }
    if (!state_->queue.try_push(std::move(credit))) {
      point_credit_degraded("credit-queue-full");
    }
  }

  void close() {
    if (!state_->closing.exchange(true)) {
      (void)state_->queue.try_push(PointCredit{});
    }
  }

private:
  std::shared_ptr<CreditState> state_;
};

// Applies the credits in order, in one step where the store can; how many it refused.
std::size_t apply_credits(const PointStore& store, const std::vector<PointCredit>& credits) {
  std::size_t refused = 0;
  for (const auto& applied : store.apply_deltas(credits)) {
    if (!applied && applied.error().kind != PointError::Kind::AccountNotFound) {
      ++refused;
    }
  }
  return refused;
}

boost::asio::awaitable<void> run_point_credit_task(std::shared_ptr<CreditState> state,
                                                   std::shared_ptr<const PointStore> store,
                                                   BlockingPool& pool) {
  for (;;) {
    std::optional<PointCredit> first;
    if (state->closing.load()) {
      first = state->queue.try_pop();
    } else {
      first = co_await state->queue.pop();
    }
    if (!first) {
      co_return;
    }
    // What waits behind the first goes in the same job (the empty credit of the close
    // among them, which applies nothing).
    std::vector<PointCredit> credits;
    credits.push_back(std::move(*first));
    while (credits.size() < kPointCreditsPerJob) {
      std::optional<PointCredit> next = state->queue.try_pop();
      if (!next) {
        break;
      }
      credits.push_back(std::move(*next));
    }
    std::erase_if(credits, [](const PointCredit& credit) { return credit.account.empty(); });
    if (credits.empty()) {
      continue;
    }
    auto job = [store, credits = std::move(credits)] { return apply_credits(*store, credits); };
    std::size_t refused = 0;
    try {
      refused = co_await pool.run(std::move(job));
    } catch (const std::exception&) {
      point_credit_degraded("credit-join");
      continue;
    }
    for (std::size_t i = 0; i < refused; ++i) {
      point_credit_degraded("move-apply");
    }
  }
}

} // namespace

std::shared_ptr<PointCreditSink>
start_point_credit_queue(std::shared_ptr<const PointStore> store, std::size_t capacity,
                         boost::asio::any_io_executor executor, BlockingPool& pool) {
  auto state = std::make_shared<CreditState>(executor, capacity);
  auto task = run_point_credit_task(state, std::move(store), pool);
  (void)spawn_task(std::move(executor), "point-credits", std::move(task));
  return std::make_shared<QueuedPointCredits>(std::move(state));
}

void close_point_credit_queue(PointCreditSink& sink) {
  if (auto* queued = dynamic_cast<QueuedPointCredits*>(&sink)) {
    queued->close();
  }
}

} // namespace kestrum
