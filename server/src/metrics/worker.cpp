/*
 * Runs one metric worker that owns a database connection and serves commands from a bounded queue,
 * one at a time. A handle method puts a command with a one-shot sender into the queue and waits on
 * the receiver, while the worker does the blocking work on the pool and sends the answer. Storing
 * a minute also runs the maintenance pass and prunes the log files. Retention settings bypass the
 * queue through shared state, which the worker reads at each stored minute. The worker ends on
 * shutdown, on a closed queue, when the connection cannot be opened, or when storing a minute
 * fails for a reason other than a busy database.
 */
#include "metrics/worker.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/bounded_queue.hpp"
#include "async/one_shot.hpp"
#include "core/console_lines.hpp"

namespace kestrum {
namespace metric_worker_detail {

// Written through the handles and read by the worker on a pool thread, hence the atomics for the
// day counts and a mutex for the path, which cannot be read while it is being replaced.
struct Shared {
  std::atomic<std::uint32_t> retention_days{90};
  // Shared with the settings applies, which store each new value into it.
  std::shared_ptr<std::atomic<std::uint32_t>> channel_log_retention_days =
      std::make_shared<std::atomic<std::uint32_t>>(90);
  // Mutable because the worker sees this struct as const and still has to lock it.
  mutable std::shared_mutex logs_mutex;
  // While empty, no log files are pruned at all.
  std::optional<std::filesystem::path> logs_folder;
};

template <class T>
using Reply = OneShotSender<std::expected<T, MetricError>>;

struct RecordMinute {
  CompletedMinuteSample sample;
  OneShotSender<MinuteInsertResult> reply;
};
struct LoadKpiHistory {
  std::int64_t since = 0;
  Reply<std::vector<KpiHistoryRow>> reply;
};
// Retention travels with the query here; the worker does not take it from Shared.
struct LoadStatisticsHistory {
  std::int64_t now = 0;
  std::uint32_t retention_days = 0;
  StatisticsRange range = StatisticsRange::Day;
  Reply<std::vector<MetricBucket>> reply;
};
struct Shutdown {
  OneShotSender<bool> reply;
};
// std::monostate only gives the queue's value type a default.
using MetricCommand =
    std::variant<std::monostate, RecordMinute, LoadKpiHistory, LoadStatisticsHistory, Shutdown>;
using CommandQueue = BoundedQueue<MetricCommand>;

// The senders' side: the queue closes when the last handle lets go of it, which ends the
// worker "stopped".
struct Commands {
  std::shared_ptr<CommandQueue> queue;
  explicit Commands(std::shared_ptr<CommandQueue> q) : queue(std::move(q)) {}
  // Not copyable, since destroying a copy would close the queue while other handles still use it.
  // Handles share one instance through a shared_ptr instead.
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;
  ~Commands() { queue->close(); }
};

} // namespace metric_worker_detail

namespace {

namespace asio = boost::asio;
using namespace metric_worker_detail;

// Macros rather than constants, so that adjacent string literals join at compile time. The text
// stops after the conflict target, and each statement below appends its own action.
#define KESTRUM_INSERT_MINUTE                                                                       \
  "INSERT INTO metric_buckets (bucket_start_utc, bucket_width_seconds, cpu_average, "               \
  "cpu_maximum, memory_average, memory_maximum, sample_count, online_users, committed_files, "      \
  "connected_links, receive_bytes_per_second, transmit_bytes_per_second, searches, transfers, "     \
  "browses, disk_read_bytes_per_second, disk_write_bytes_per_second, disk_free_bytes) VALUES "     \
  "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) ON "          \
  "CONFLICT(bucket_start_utc, bucket_width_seconds) "
// A count of the minute so far plus the sample's, held below 2^63 like a single count.
#define KESTRUM_ADDED_COUNT(column)                                                                \
  column "=CASE WHEN excluded." column " IS NULL THEN " column " WHEN " column                    \
  " IS NULL THEN excluded." column " WHEN " column " > 9223372036854775807 - excluded." column    \
  " THEN 9223372036854775807 ELSE " column " + excluded." column " END"
// A sample without the figure keeps the earlier one: 12 followed by NULL stays 12, while 12
// followed by 15 becomes 15.
#define KESTRUM_LATEST_FIGURE(column) column "=COALESCE(excluded." column ", " column ")"

// A second sample for the same minute changes no row, and insert_minute reads that count of 0 as a
// duplicate.
constexpr std::string_view kInsertMinute = KESTRUM_INSERT_MINUTE "DO NOTHING";
// SQLite evaluates every right-hand side against the row as it was before the update.
constexpr std::string_view kAddToMinute =
    KESTRUM_INSERT_MINUTE
    "DO UPDATE SET cpu_average=(cpu_average*sample_count+excluded.cpu_average)/(sample_count+1), "
    "cpu_maximum=MAX(cpu_maximum, excluded.cpu_maximum), "
    "memory_average=(memory_average*sample_count+excluded.memory_average)/(sample_count+1), "
    "memory_maximum=MAX(memory_maximum, excluded.memory_maximum), "
    "sample_count=sample_count+1, " KESTRUM_LATEST_FIGURE("online_users") ", "
    KESTRUM_LATEST_FIGURE("committed_files") ", " KESTRUM_LATEST_FIGURE("connected_links") ", "
    KESTRUM_LATEST_FIGURE("receive_bytes_per_second") ", "
    KESTRUM_LATEST_FIGURE("transmit_bytes_per_second") ", " KESTRUM_ADDED_COUNT("searches") ", "
    KESTRUM_ADDED_COUNT("transfers") ", " KESTRUM_ADDED_COUNT("browses") ", "
    KESTRUM_LATEST_FIGURE("disk_read_bytes_per_second") ", "
    KESTRUM_LATEST_FIGURE("disk_write_bytes_per_second") ", "
    KESTRUM_LATEST_FIGURE("disk_free_bytes");
#undef KESTRUM_LATEST_FIGURE
#undef KESTRUM_ADDED_COUNT
#undef KESTRUM_INSERT_MINUTE

constexpr std::uint64_t kStorableLimit = std::uint64_t{1} << 63;
// Least time between two lines about duplicate minutes, measured on the monotonic clock so that a
// changed wall clock does not matter.
constexpr std::chrono::seconds kDuplicateLineGap{60};

// The SQLite error is consulted only for the Storage kind; other kinds have no result code to map.
MetricError map_open_error(const AccountStoreError& error) {
  return error.kind == AccountStoreError::Kind::Storage ? map_storage_error(error.storage)
                                                        : MetricError::StorageFailed;
}

// The start of the minute before the one holding `sampled_at`; none for a sample the
// worker refuses outright (a start that overflows, a negative or non-finite CPU figure,
// memory SQLite cannot hold).
std::optional<std::int64_t> completed_minute_start(const CompletedMinuteSample& sample) {
  // A sample describes the minute that has just ended: taken at 125, it floors to 120 and is
  // stored under 60. Taken at exactly 120 it also lands in 60.
  const auto minute = floor_to_multiple(sample.sampled_at, 60);
  std::int64_t start = 0;
  if (!minute || __builtin_sub_overflow(*minute, std::int64_t{60}, &start)) {
    return std::nullopt;
  }
  // -0.0 compares equal to 0 and is accepted.
  if (!std::isfinite(sample.cpu_percent) || sample.cpu_percent < 0.0 ||
      sample.resident_memory_bytes >= kStorableLimit) {
    return std::nullopt;
  }
  return start;
}

// A NaN or infinite KPI figure is stored as NULL and so counts as absent; unlike a bad CPU figure,
// it does not cost the whole minute.
std::optional<double> finite_or_null(std::optional<double> value) {
  if (value && std::isfinite(*value)) {
    return value;
  }
  return std::nullopt;
}

// The cast relies on insert_minute having refused values of 2^63 and above beforehand.
std::optional<std::int64_t> count_or_null(std::optional<std::uint64_t> value) {
  if (!value) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*value);
}

// Stores `sample` as the minute at `start`; `add_up`: into the bucket that minute already
// has, if any.
std::expected<MinuteInsertOutcome, MetricError>
insert_minute(Connection& connection, const CompletedMinuteSample& sample, std::int64_t start,
              bool add_up) {
  for (const auto& count :
       {sample.kpis.searches, sample.kpis.transfers, sample.kpis.browses, sample.kpis.disk_free_bytes}) {
    if (count && *count >= kStorableLimit) {
      return std::unexpected(MetricError::ConstraintFailed);
    }
  }
  auto fail = [](const SqliteError& error) { return std::unexpected(map_storage_error(error)); };
  auto transaction = Transaction::deferred(connection);
  if (!transaction) {
    return fail(transaction.error());
  }
  const auto memory = static_cast<std::int64_t>(sample.resident_memory_bytes);
  // One sample is both average and maximum of its own bucket, with a count of 1. When added to an
  // existing minute it is weighted against the samples already there: an average of 10 over 2
  // samples plus 40 gives (20 + 40) / 3 = 20.
  const auto inserted = execute_counted(
      connection, add_up ? kAddToMinute : kInsertMinute, start, std::int64_t{60},
      sample.cpu_percent, sample.cpu_percent, static_cast<double>(sample.resident_memory_bytes),
      memory, std::int64_t{1}, finite_or_null(sample.kpis.online_users),
      finite_or_null(sample.kpis.committed_files), finite_or_null(sample.kpis.connected_links),
      finite_or_null(sample.kpis.receive_bytes_per_second),
      finite_or_null(sample.kpis.transmit_bytes_per_second), count_or_null(sample.kpis.searches),
      count_or_null(sample.kpis.transfers), count_or_null(sample.kpis.browses),
      finite_or_null(sample.kpis.disk_read_bytes_per_second),
      finite_or_null(sample.kpis.disk_write_bytes_per_second),
      count_or_null(sample.kpis.disk_free_bytes));
  if (!inserted) {
    return fail(inserted.error());
  }
  // An update through kAddToMinute changes one row as well, so added samples also report Inserted.
  const bool stored = *inserted == 1;
  if (auto committed = transaction->commit(); !committed) {
    return fail(committed.error());
  }
  return MinuteInsertOutcome{
      stored ? MinuteInsertOutcome::Kind::Inserted : MinuteInsertOutcome::Kind::Duplicate, start};
}

// What the worker task keeps between commands.
struct WorkerState {
  // Touched only inside pool jobs that the worker awaits one after another, so two threads never
  // use it at once.
  Connection connection;
  MaintenanceState maintenance;
  // The time from which the next duplicate line may be written; empty until the first one.
  std::optional<std::chrono::steady_clock::time_point> duplicate_gate;
};

struct Recorded {
  MinuteInsertResult reply;
  // Set when insert_minute fails with anything but DatabaseBusy. A sample refused by
  // completed_minute_start leaves the worker running.
  bool ends_worker = false;
};

// Runs on a pool thread, and so does `write_line`. The minute is committed first; failures of
// maintenance or pruning after that only write a line and do not change the answer. Both steps run
// after a duplicate too.
Recorded record(WorkerState& state, const Shared& shared, const MetricWorkerOptions& options,
                const CompletedMinuteSample& sample) {
  const auto start = completed_minute_start(sample);
  if (!start) {
    return {std::unexpected(MetricError::ConstraintFailed), false};
  }
  // With an interval under 60 seconds several samples fall into one minute and are added up. From
  // 60 seconds on, a second sample for a minute is treated as a duplicate.
  auto inserted = insert_minute(state.connection, sample, *start,
                                options.sample_interval < std::chrono::seconds(60));
  if (!inserted) {
    if (inserted.error() == MetricError::DatabaseBusy) {
      options.write_line("metric completed-minute lost while the database is busy: " +
                         std::to_string(*start));
      return {std::unexpected(MetricError::DatabaseBusy), false};
    }
    return {std::unexpected(inserted.error()), true};
  }
  if (inserted->kind == MinuteInsertOutcome::Kind::Duplicate) {
    const auto now = options.monotonic_now();
    // With duplicates at 0, 30 and 60 seconds, the first and the last write a line and the middle
    // one is silent.
    if (!state.duplicate_gate || now >= *state.duplicate_gate) {
      options.write_line("metric completed-minute duplicate skipped: " + std::to_string(*start));
      state.duplicate_gate = now + kDuplicateLineGap;
    }
  }

  // Loaded once, so the database and the log files of this pass follow the same retention even if
  // the setting changes meanwhile.
  const std::uint32_t retention_days = shared.retention_days.load();
  // The sample's own time serves as the clock, so cut-offs and the stored bucket rest on the same
  // reading.
  const MaintenanceRequest request{1000, 1000, sample.sampled_at, retention_days};
  if (auto maintained =
          run_maintenance(state.connection, state.maintenance, request, options.write_line);
      !maintained) {
    options.write_line("metric maintenance unavailable: " + error_text(maintained.error()));
  }

  // Held through both prunings, so the folder cannot change halfway; configure_logs blocks until
  // they are done.
  std::shared_lock lock(shared.logs_mutex);
  if (shared.logs_folder) {
    if (auto pruned = prune_log_files(*shared.logs_folder, sample.sampled_at, retention_days);
        !pruned) {
      options.write_line("log file retention unavailable: " + pruned.error());
    }
    std::uint32_t channel_days = shared.channel_log_retention_days->load();
    // The shared cell may hold 0, which would put the cut-off at the present moment and match
    // nearly every channel log; the default of 90 days is used instead.
    if (channel_days == 0) {
      channel_days = 90;
    }
    if (auto pruned = prune_channel_logs(*shared.logs_folder, sample.sampled_at, channel_days);
        !pruned) {
      options.write_line("channel log retention unavailable: " + pruned.error());
    }
  }
  return {*inserted, false};
}

// The arguments are taken by value so that they live in the coroutine frame. `pool` is a bare
// pointer, so the pool must outlive the task.
asio::awaitable<MetricWorkerEnd> run_metric_worker(BlockingPool* pool, Database db,
                                                   std::shared_ptr<CommandQueue> queue,
                                                   std::shared_ptr<const Shared> shared,
                                                   MetricWorkerOptions options) {
  // Whatever ends the worker, later senders see a closed queue instead of waiting.
  struct CloseOnEnd {
    std::shared_ptr<CommandQueue> queue;
    ~CloseOnEnd() { queue->close(); }
  } const close_on_end{queue};

  // Capturing `db` by reference is sound because the frame stays suspended, and alive, until the
  // job is done. The same holds for the captures in the jobs below.
  auto opened = co_await pool->run([&db] { return db.open_connection(); });
  if (!opened) {
    co_return std::unexpected(map_open_error(opened.error()));
  }
  WorkerState state{std::move(*opened), {}, std::nullopt};

  for (;;) {
    std::optional<MetricCommand> command = co_await queue->pop();
    if (!command) {
      co_return MetricWorkerEnd();
    }
    // Points into `command`, which lives until the end of this loop turn; the job and the reply
    // are both finished by then.
    if (auto* minute = std::get_if<RecordMinute>(&*command)) {
      Recorded recorded = co_await pool->run([&state, &shared, &options, minute] {
        return record(state, *shared, options, minute->sample);
      });
      // The answer goes out before the worker may end, so the caller learns the actual error. It
      // also comes after maintenance and pruning, so record_minute waits for those as well.
      minute->reply.send(recorded.reply);
      if (recorded.ends_worker) {
        co_return std::unexpected(recorded.reply.error());
      }
    } else if (auto* kpi = std::get_if<LoadKpiHistory>(&*command)) {
      auto load = [&state, since = kpi->since] {
        return load_kpi_history(state.connection, since);
      };
      auto rows = co_await pool->run(std::move(load));
      kpi->reply.send(std::move(rows));
    } else if (auto* statistics = std::get_if<LoadStatisticsHistory>(&*command)) {
      auto buckets = co_await pool->run([&state, statistics] {
        return load_statistics_history(state.connection, statistics->now,
                                       statistics->retention_days, statistics->range);
      });
      // A failed query (a damaged row, a busy database) answers its caller only: the
      // statistics page must not be able to stop the server.
      statistics->reply.send(std::move(buckets));
    } else if (auto* shutdown = std::get_if<Shutdown>(&*command)) {
      // Confirms that the command was reached, not that the task is over; wait_end tells that.
      shutdown->reply.send(true);
      co_return MetricWorkerEnd();
    }
  }
}

// Queues `command` (waiting for room) and waits for what `receiver` gets.
template <class T>
asio::awaitable<std::expected<T, MetricError>>
ask(std::shared_ptr<CommandQueue> queue, MetricCommand command,
    OneShotReceiver<std::expected<T, MetricError>> receiver) {
  // A refused push and a missing answer both become QueueClosed, so callers see one error whether
  // the worker ended before or after taking the command.
  if (!co_await queue->push(std::move(command))) {
    co_return std::unexpected(MetricError::QueueClosed);
  }
  std::optional<std::expected<T, MetricError>> reply = co_await receiver.wait();
  if (!reply) {
    co_return std::unexpected(MetricError::QueueClosed);
  }
  co_return std::move(*reply);
}

} // namespace

// The body starts when awaited and reads `commands_` then, so the handle must still exist at that
// point. From there on `ask` holds its own reference to the queue.
asio::awaitable<MinuteInsertResult>
MetricWorkerHandle::record_minute(CompletedMinuteSample sample) const {
  auto [sender, receiver] = make_one_shot<MinuteInsertResult>();
  MetricCommand command{RecordMinute{std::move(sample), std::move(sender)}};
  co_return co_await ask<MinuteInsertOutcome>(commands_->queue, std::move(command),
                                              std::move(receiver));
}

asio::awaitable<std::expected<std::vector<KpiHistoryRow>, MetricError>>
MetricWorkerHandle::load_kpi_history(std::int64_t since) const {
  auto [sender, receiver] = make_one_shot<std::expected<std::vector<KpiHistoryRow>, MetricError>>();
  MetricCommand command{LoadKpiHistory{since, std::move(sender)}};
  co_return co_await ask<std::vector<KpiHistoryRow>>(commands_->queue, std::move(command),
                                                     std::move(receiver));
}

asio::awaitable<std::expected<std::vector<MetricBucket>, MetricError>>
MetricWorkerHandle::load_statistics_history(std::int64_t now, std::uint32_t retention_days,
                                            StatisticsRange range) const {
  auto [sender, receiver] = make_one_shot<std::expected<std::vector<MetricBucket>, MetricError>>();
  MetricCommand command{LoadStatisticsHistory{now, retention_days, range, std::move(sender)}};
  co_return co_await ask<std::vector<MetricBucket>>(commands_->queue, std::move(command),
                                                    std::move(receiver));
}

// Takes effect at the next stored minute. A retention of 0 is ignored while the folder is still
// replaced, and an empty folder turns log pruning off.
void MetricWorkerHandle::configure_logs(std::uint32_t retention_days,
                                        std::optional<std::filesystem::path> logs_folder) const {
  set_retention_days(retention_days);
  std::unique_lock lock(shared_->logs_mutex);
  shared_->logs_folder = std::move(logs_folder);
}

void MetricWorkerHandle::set_retention_days(std::uint32_t days) const {
  // The logging settings refuse 0; a 0 here would delete everything at the next minute.
  if (days != 0) {
    shared_->retention_days.store(days);
  }
}

std::uint32_t MetricWorkerHandle::retention_days() const {
  return shared_->retention_days.load();
}

// Unlike set_retention_days this stores 0 as given; the worker substitutes 90 when it reads the
// value.
void MetricWorkerHandle::set_channel_log_retention_days(std::uint32_t days) const {
  shared_->channel_log_retention_days->store(days);
}

// Hands out the cell itself, not its value: a store through it reaches the worker without a
// handle, and the cell lives as long as any holder.
std::shared_ptr<std::atomic<std::uint32_t>> MetricWorkerHandle::channel_log_retention_cell() const {
  return shared_->channel_log_retention_days;
}

// Waits its turn behind the commands already queued. It does not use `ask` because its reply is a
// plain bool without an error of its own.
asio::awaitable<MetricWorkerEnd> MetricWorkerHandle::shutdown() const {
  auto [sender, receiver] = make_one_shot<bool>();
  MetricCommand command{Shutdown{std::move(sender)}};
  if (!co_await commands_->queue->push(std::move(command))) {
    co_return std::unexpected(MetricError::QueueClosed);
  }
  if (!co_await receiver.wait()) {
    co_return std::unexpected(MetricError::QueueClosed);
  }
  co_return MetricWorkerEnd();
}

// A join without an outcome means the task did not return a result, reported as TaskFailed;
// otherwise the worker's own end, good or bad, is passed on.
asio::awaitable<MetricWorkerEnd> MetricWorkerHandle::wait_end() const {
  auto outcome = co_await task_.join();
  if (!outcome) {
    co_return std::unexpected(MetricError::TaskFailed);
  }
  co_return *outcome;
}

// Returns before the database is opened, since that happens inside the task. A failure to open
// therefore shows up in wait_end and as QueueClosed for commands, not here.
std::expected<MetricWorkerHandle, MetricError>
start_metric_worker(const asio::any_io_executor& executor, BlockingPool& pool, Database db,
                    std::size_t queue_capacity, MetricWorkerOptions options) {
  if (!executor) {
    return std::unexpected(MetricError::TaskFailed);
  }
  // Both callbacks are filled in before the options move into the task, because `record` calls
  // them without testing for empty ones.
  if (!options.write_line) {
    options.write_line = [](std::string_view line) { write_error_line(line); };
  }
  if (!options.monotonic_now) {
    options.monotonic_now = [] { return std::chrono::steady_clock::now(); };
  }
  auto queue = std::make_shared<CommandQueue>(executor, queue_capacity);
  auto shared = std::make_shared<Shared>();
  // The queue and the shared state are copied here and moved only below, so the worker and the
  // handle refer to the same objects.
  auto task = spawn_task(executor, "metric-worker",
                         run_metric_worker(&pool, std::move(db), queue, shared, std::move(options)));
  return MetricWorkerHandle(std::move(shared), std::make_shared<Commands>(std::move(queue)),
                            std::move(task));
}

} // namespace kestrum
