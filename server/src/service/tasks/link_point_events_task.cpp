#include "service/tasks/link_point_events_task.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "async/blocking_step.hpp"
#include "core/diagnostic_line.hpp"
#include "points/point_store.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

void link_points_degraded() { DiagnosticLine("KESTRUM_SERVER_LINK_POINTS_DEGRADED").emit(); }

// True when the change is applied here or there is nothing to apply it to.
bool apply_here(const Database& database, const PointBalanceDelta& change) {
  // No observer: what is applied here is not forwarded again.
  const DatabasePointStore points(database, nullptr);
  const auto applied = points.apply_point_delta_without_floor(account_id_bytes(change.user_id), change.delta);
  return applied || applied.error().kind == PointError::Kind::AccountNotFound ||
         applied.error().kind == PointError::Kind::AccountInactive;
}

asio::awaitable<void> carry_delta(std::shared_ptr<LinkRuntime> links,
                                  std::optional<Database> database, BlockingPool* pool,
                                  PointBalanceDelta change) {
  auto forwarding = links->forward_point_delta(change.username, change.delta, change.balance);
  const PointDeltaForward forwarded = co_await std::move(forwarding);
  if (forwarded == PointDeltaForward::Sent) {
    co_return;
  }
  if (forwarded == PointDeltaForward::Failed) {
    link_points_degraded();
    co_return;
  }
  std::optional<bool> kept;
  if (database) {
    auto job = [database = std::move(*database), change = std::move(change)] {
      return apply_here(database, change);
    };
    if (pool != nullptr) {
      kept = co_await run_blocking_step(*pool, std::move(job));
    } else {
      kept = job();
    }
  }
  if (!kept.value_or(false)) {
    DiagnosticLine("KESTRUM_POINTS_DEGRADED").field("error_id", "unsent-delta").emit();
    link_points_degraded();
  }
}

} // namespace

asio::awaitable<void> run_link_point_events(LinkPointEventsTask task) {
  for (;;) {
    std::optional<PointRelayEvent> event = co_await task.events.pop();
    if (!event) {
      co_return;
    }
    std::shared_ptr<LinkRuntime> links = task.links.lock();
    if (!links) {
      task.events.close();
      while (task.events.try_pop()) {
      }
      co_return;
    }
    if (auto* change = std::get_if<PointBalanceDelta>(&*event)) {
      auto step = carry_delta(links, task.database, task.pool, std::move(*change));
      co_await std::move(step);
    } else {
      std::string name = std::move(std::get<PointBalanceChanged>(*event).username);
      auto publishing = links->publish_point_balance(std::move(name));
      co_await std::move(publishing);
    }
  }
}

} // namespace kestrum
