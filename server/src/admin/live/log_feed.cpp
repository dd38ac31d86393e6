#include "admin/live/log_feed.hpp"

#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_step.hpp"
#include "async/race.hpp"
#include "async/task_handle.hpp"
#include "core/unix_time.hpp"
#include "encoding/unsigned_decimal.hpp"

namespace kestrum {

struct LogFeedState {
  std::mutex mutex;
  std::optional<AdminLogItem> item;
  bool ended = false;
  bool stopped = false;
  std::shared_ptr<WakeBell> viewer; // rung when an item is placed or the feed ends
  std::shared_ptr<WakeBell> task;   // rung when the item is taken or the viewer stops
};

std::string join_json_array(const std::vector<std::pair<std::uint64_t, std::string>>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += events[i].second;
  }
  out += ']';
  return out;
}

namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

struct Snapshot {
  std::string json = "[]";
  std::optional<EventId> newest;
};

asio::awaitable<Snapshot> read_snapshot(BlockingPool& pool, OperationLog log,
                                        std::optional<EventId> cursor,
                                        std::vector<OperationCategory> categories) {
  OperationStoreRead read;
  read.range = cursor ? OperationStoreRead::Range::NewerThan : OperationStoreRead::Range::Newest;
  if (cursor) {
    read.cursor = OperationCursor{cursor->run, cursor->sequence};
  }
  read.categories = std::move(categories);
  read.limit = kLogSnapshotLimit;
  auto query = [log = std::move(log), read = std::move(read)] { return log.query_store(read); };
  const auto page = co_await run_blocking_step(pool, std::move(query));
  Snapshot snapshot;
  if (page && *page) {
    snapshot.json = join_json_array((*page)->events);
    if ((*page)->newest_sequence) {
      snapshot.newest = EventId{(*page)->instance_id, *(*page)->newest_sequence};
    }
  }
  co_return snapshot;
}

bool stopped(LogFeedState& state) {
  std::lock_guard lock(state.mutex);
  return state.stopped;
}

// Places `item` once the slot is free; false when the viewer stopped.
asio::awaitable<bool> deliver(LogFeedState& state, AdminLogItem item) {
  for (;;) {
    {
      std::lock_guard lock(state.mutex);
      if (state.stopped) {
        co_return false;
      }
      if (!state.item) {
        state.item = std::move(item);
        state.viewer->ring();
        co_return true;
      }
    }
    co_await state.task->wait();
  }
}

asio::awaitable<void> run_log_feed(std::shared_ptr<LogFeedState> state, BlockingPool* pool,
                                   OperationLog log, std::optional<EventId> cursor,
                                   LogStreamFilter filter, std::chrono::milliseconds heartbeat,
                                   BroadcastSubscriber<PublishedEvent> live) {
  using namespace kestrum::race_operators;
  struct EndMark {
    LogFeedState& state;
    ~EndMark() {
      std::lock_guard lock(state.mutex);
      state.ended = true;
      state.viewer->ring();
    }
  } end_mark{*state};

  std::optional<EventId> last_forwarded;
  auto snapshot_item = [&](std::optional<EventId> from) -> asio::awaitable<AdminLogItem> {
    const auto categories =
        visible_log_categories(filter, diagnostic_capture_active(filter, unix_seconds_now()));
    Snapshot snapshot = co_await read_snapshot(*pool, log, from, categories);
    if (snapshot.newest && (!last_forwarded || *snapshot.newest > *last_forwarded)) {
      last_forwarded = snapshot.newest;
    }
    co_return AdminLogItem{AdminLogItemKind::Snapshot, std::move(snapshot.json), std::nullopt};
  };

  AdminLogItem first = co_await snapshot_item(cursor);
  if (stopped(*state)) {
    co_return;
  }
  const bool delivered = co_await deliver(*state, std::move(first));
  if (!delivered) {
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  steady_clock::time_point next_beat = steady_clock::now() + heartbeat;
  for (;;) {
    if (stopped(*state)) {
      co_return;
    }
    BroadcastReceived<PublishedEvent> received = live.try_recv();
    using Received = BroadcastReceived<PublishedEvent>::Kind;
    if (received.kind == Received::Closed) {
      co_return;
    }
    if (received.kind == Received::Lagged) {
      AdminLogItem fresh = co_await snapshot_item(std::nullopt);
      const bool sent = co_await deliver(*state, std::move(fresh));
      if (!sent) {
        co_return;
      }
      continue;
    }
    if (received.kind == Received::Value) {
      const PublishedEvent& event = *received.value;
      const EventId id{event.instance_id, event.sequence};
      if (last_forwarded && id <= *last_forwarded) {
        continue;
      }
      last_forwarded = id;
      const bool capture = diagnostic_capture_active(filter, unix_seconds_now());
      if (category_visible(filter, capture, event.category)) {
        AdminLogItem item{AdminLogItemKind::Entry, *event.text, event_id_text(id)};
        const bool sent = co_await deliver(*state, std::move(item));
        if (!sent) {
          co_return;
        }
      }
      continue;
    }
    if (steady_clock::now() >= next_beat) {
      // Beats that fell due while the viewer was slow follow one another.
      next_beat += heartbeat;
      AdminLogItem beat; // named: g++ 12 copies a temporary coroutine argument bytewise
      const bool sent = co_await deliver(*state, std::move(beat));
      if (!sent) {
        co_return;
      }
      continue;
    }
    timer.expires_at(next_beat);
    (void)co_await (timer.async_wait(asio::use_awaitable) || state->task->wait());
  }
}

} // namespace

std::optional<EventId> parse_event_id(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto run = encoding::parse_unsigned_decimal(text.substr(0, colon), kMax);
  const auto sequence = encoding::parse_unsigned_decimal(text.substr(colon + 1), kMax);
  if (!run || !sequence) {
    return std::nullopt;
  }
  return EventId{*run, *sequence};
}

std::string event_id_text(const EventId& id) {
  return std::to_string(id.run) + ":" + std::to_string(id.sequence);
}

LogSubscription& LogSubscription::operator=(LogSubscription&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

LogSubscription::~LogSubscription() { stop(); }

void LogSubscription::stop() noexcept {
  if (!state_) {
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->task->ring();
  state_.reset();
}

std::optional<AdminLogItem> LogSubscription::try_next() {
  std::optional<AdminLogItem> item;
  {
    std::lock_guard lock(state_->mutex);
    item = std::exchange(state_->item, std::nullopt);
  }
  if (item) {
    state_->task->ring();
  }
  return item;
}

bool LogSubscription::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended && !state_->item;
}

asio::awaitable<std::optional<AdminLogItem>> LogSubscription::next() {
  for (;;) {
    std::optional<AdminLogItem> item = try_next();
    if (item) {
      co_return item;
    }
    if (ended()) {
      co_return std::nullopt;
    }
    co_await state_->viewer->wait();
  }
}

LogSubscription subscribe_log_feed(const asio::any_io_executor& executor, BlockingPool& pool,
                                   OperationLog log, std::optional<EventId> cursor,
                                   LogStreamFilter filter, LogFeedOptions options) {
  auto state = std::make_shared<LogFeedState>();
  state->viewer = options.viewer_bell ? options.viewer_bell : std::make_shared<WakeBell>(executor);
  state->task = std::make_shared<WakeBell>(executor);
  BroadcastSubscriber<PublishedEvent> live = log.subscribe_with(state->task);
  (void)spawn_task(executor, "log-feed",
                   run_log_feed(state, &pool, std::move(log), cursor, std::move(filter),
                                options.heartbeat, std::move(live)));
  return LogSubscription(std::move(state));
}

} // namespace kestrum
