#pragma once

// One administration viewer's feed of the operation log: first a snapshot of the stored
// events it may see (at most 1000, oldest first; the newest ones, or those after a
// resume cursor of this run), then each new event of a visible category, a heartbeat
// every 15 s counted from the snapshot, and a fresh snapshot whenever the viewer fell
// so far behind that the live feed dropped events for it. An event that is in the
// snapshot and also arrives live is delivered once. While diagnostic capture runs
// (judged per event) every category is visible.
//
// Each subscription has a task of its own and a slot of one item between the task and
// the viewer: a slow viewer slows its task, never grows a queue. Dropping the
// LogSubscription stops the task; the viewer sees the end once it has. A snapshot read
// that fails counts as an empty snapshot. Thread-safe; one viewer per subscription.

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "admin/admin_event_frames.hpp"
#include "async/blocking_pool.hpp"
#include "async/wake_bell.hpp"
#include "observability/log_stream_filter.hpp"
#include "observability/operation_log.hpp"

namespace kestrum {

inline constexpr std::uint64_t kLogSnapshotLimit = 1000;

// An operation event's identity: the run's number and the event's sequence.
struct EventId {
  std::uint64_t run = 0;
  std::uint64_t sequence = 0;

  friend auto operator<=>(const EventId&, const EventId&) = default;
};

// "<run>:<sequence>": each side decimal digits with an optional "+", within 64 bits.
[[nodiscard]] std::optional<EventId> parse_event_id(std::string_view text);
[[nodiscard]] std::string event_id_text(const EventId& id);

// The stored events' texts as one JSON array, in their order ("[]" for none).
[[nodiscard]] std::string join_json_array(
    const std::vector<std::pair<std::uint64_t, std::string>>& events);

struct LogFeedState;

class LogSubscription {
public:
  explicit LogSubscription(std::shared_ptr<LogFeedState> state) : state_(std::move(state)) {}
  LogSubscription(LogSubscription&&) noexcept = default;
  LogSubscription& operator=(LogSubscription&& other) noexcept;
  LogSubscription(const LogSubscription&) = delete;
  LogSubscription& operator=(const LogSubscription&) = delete;
  ~LogSubscription();

  // The next item without waiting; none when there is none yet.
  [[nodiscard]] std::optional<AdminLogItem> try_next();
  // True once the feed has ended and its last item was taken.
  [[nodiscard]] bool ended() const;
  // The next item; none once the feed has ended.
  [[nodiscard]] boost::asio::awaitable<std::optional<AdminLogItem>> next();

private:
  void stop() noexcept;
  std::shared_ptr<LogFeedState> state_;
};

struct LogFeedOptions {
  std::chrono::milliseconds heartbeat{std::chrono::seconds(15)};
  // Rung whenever an item is ready or the feed ends; none: one of its own.
  std::shared_ptr<WakeBell> viewer_bell;
};

// Subscribes to the live feed at once, then starts the feed task on `executor`.
[[nodiscard]] LogSubscription subscribe_log_feed(const boost::asio::any_io_executor& executor,
                                                 BlockingPool& pool, OperationLog log,
                                                 std::optional<EventId> cursor,
                                                 LogStreamFilter filter,
                                                 LogFeedOptions options = {});

} // namespace kestrum
