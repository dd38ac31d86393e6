/*
 * Publishes numbered metrics documents while viewers are subscribed and records KPI points, with a
 * separate source supplying the figures of each full minute. A subscription raises the viewer
 * count and rings the publisher's bell; the publisher then activates the sampler and builds a
 * document from each process sample it sees. The finished document goes into one watch value that
 * all viewers read. The publisher and the minute source share the last service figures and the KPI
 * history, each behind its own mutex, and the service figures must be stored before the counters
 * are built from them.
 */
#include "admin/live/realtime_hub.hpp"

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/utc_millis.hpp"
#include "persistence/sqlite/random_uuid.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

std::array<std::uint8_t, 16> draw_epoch() {
  std::array<std::uint8_t, 16> bytes{};
  if (const std::optional<std::string> id = random_uuid_v4()) {
    // Takes the first 16 bytes of the returned string, so that string must hold at least as many.
    std::memcpy(bytes.data(), id->data(), bytes.size());
    return bytes;
  }
  // A stored id refuses a failing system source, but the epoch only tells runs apart:
  // the library's generator does for that.
  std::random_device device;
  // Each byte gets a draw of its own, of which the cast keeps the low 8 bits.
  for (std::uint8_t& byte : bytes) {
    byte = static_cast<std::uint8_t>(device());
  }
  // Has to follow the loop, which would otherwise overwrite the marked bits.
  mark_uuid_v4(bytes);
  return bytes;
}

// Only the Unsupported state yields no value; in any other state the stored value is passed on as
// it is.
template <class T>
std::optional<double> reading_value(const MetricReading<T>& reading) {
  if (reading.state == MetricReading<T>::State::Unsupported) {
    return std::nullopt;
  }
  return static_cast<double>(reading.value);
}

// The disk rates of a sample, or none (and both windows emptied) without its counters.
struct DiskRates {
  std::optional<std::uint64_t> read;
  std::optional<std::uint64_t> write;
};

// The windows belong to the caller and carry the earlier readings between calls. Both counters
// must be present, and losing either one empties both windows, so that a rate is not measured
// across the gap once the counters return.
DiskRates disk_rates(RateWindow& read, RateWindow& write, const ProcessSample& sample,
                     steady_clock::time_point now) {
  if (!sample.disk_read_bytes || !sample.disk_written_bytes) {
    read = RateWindow();
    write = RateWindow();
    return {};
  }
  return {read.push_and_rate(now, *sample.disk_read_bytes).per_second,
          write.push_and_rate(now, *sample.disk_written_bytes).per_second};
}

} // namespace

// The minute source the sampler asks once a minute: the point of the minute that has
// just ended, for the history and the metric store.
class RealtimeKpiSampler final : public MinuteKpiSource {
public:
  // The hub holds the sampler state into which this source is installed, so a strong pointer here
  // could close an ownership cycle and keep the hub alive.
  explicit RealtimeKpiSampler(std::weak_ptr<RealtimeHub> hub) : hub_(std::move(hub)) {}

  asio::awaitable<MinuteKpis> collect_minute_kpis(ProcessSample sample) override {
    // The strong pointer is held to the end of the call, so the hub cannot disappear while the
    // service read is suspended. If it is already gone, the sampler gets default figures.
    const std::shared_ptr<RealtimeHub> hub = hub_.lock();
    if (!hub) {
      co_return MinuteKpis{};
    }
    std::optional<ServiceFigures> service;
    if (hub->inputs_.service) {
      auto read = hub->inputs_.service();
      const LiveStatusSnapshot status = co_await std::move(read);
      service = service_figures_of(status);
      // Must come before `counters()` below, which reads the stored figures and would otherwise
      // describe the previous sample.
      hub->store_service_figures(*service);
    }
    const ServerCountersSnapshot counters = hub->counters();
    const steady_clock::time_point now = hub->monotonic();
    MinuteKpis kpis;
    {
      // Taken only after the last suspension point: a std::mutex has to be unlocked by the thread
      // that locked it, and a coroutine may resume on another one.
      std::lock_guard lock(mutex_);
      // The first call has nothing to compare with, so it leaves the traffic rates at their
      // defaults and only records the totals.
      if (previous_) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous_->at).count();
        if (elapsed > 0) {
          auto rate = [elapsed](std::uint64_t total, std::uint64_t before) {
            // A total that did not grow counts as 0, which also keeps the unsigned difference from
            // wrapping. Growth of 6,000,000 bytes over 60 seconds, 60,000,000,000 ns, gives
            // 100,000 bytes per second.
            const double grown = total > before ? static_cast<double>(total - before) : 0.0;
            return grown * 1e9 / static_cast<double>(elapsed);
          };
          kpis.receive_bytes_per_second =
              rate(counters.received_bytes_since_start, previous_->received);
          kpis.transmit_bytes_per_second =
              rate(counters.transmitted_bytes_since_start, previous_->transmitted);
        }
      }
      // Moves the baseline on at every call, even when no time has passed, so each rate covers
      // just the interval since the last call.
      previous_ = Previous{now, counters.received_bytes_since_start,
                           counters.transmitted_bytes_since_start};
      const DiskRates disk = disk_rates(disk_read_, disk_write_, sample, now);
      kpis.disk_read_bytes_per_second = kpi_value(disk.read);
      kpis.disk_write_bytes_per_second = kpi_value(disk.write);
    }
    // Without a service read these two keep their defaults, instead of repeating figures that an
    // earlier sample left in the hub.
    if (service) {
      kpis.online_users = static_cast<double>(service->online_users);
      kpis.connected_links = static_cast<double>(service->connected_links);
    }
    kpis.committed_files = static_cast<double>(counters.committed_files);
    kpis.disk_free_bytes = sample.disk_free_bytes;
    kpis.searches = counters.searches_last_minute;
    kpis.transfers = counters.transfers_last_minute;
    kpis.browses = counters.browses_last_minute;

    const RealtimeKpiSample point = kpi_sample_of(kpis, reading_value(sample.cpu_percent),
                                                  reading_value(sample.resident_memory_bytes));
    // The point is stamped with the start of the minute before the current one: at 7,205 seconds
    // the current minute is 120, so it is filed at 7,140.
    const std::int64_t minute = unix_minute(hub->wall_seconds());
    {
      std::lock_guard lock(hub->kpi_mutex_);
      hub->kpi_.push_at(minute * 60 - 60, point);
    }
    co_return kpis;
  }

private:
  // The traffic totals of the last call and when they were read, on the hub's monotonic clock.
  struct Previous {
    steady_clock::time_point at;
    std::uint64_t received = 0;
    std::uint64_t transmitted = 0;
  };

  std::weak_ptr<RealtimeHub> hub_;
  // Guards the members below, which live from one minute to the next. The disk windows are
  // separate from the publisher's, so its resets at activation do not disturb the minute figures.
  std::mutex mutex_;
  std::optional<Previous> previous_;
  RateWindow disk_read_;
  RateWindow disk_write_;
};

// Does not count the viewer: `subscribe_with` has done so already, and `release` takes that one
// count back.
RealtimeSubscription::RealtimeSubscription(
    std::shared_ptr<RealtimeHub> hub,
    WatchSubscription<std::shared_ptr<const RealtimeMetricsSnapshot>> watch)
    : hub_(std::move(hub)), watch_(std::move(watch)) {}

RealtimeSubscription::RealtimeSubscription(RealtimeSubscription&& other) noexcept
    : hub_(std::move(other.hub_)), watch_(std::move(other.watch_)) {
  // The viewer count travels with `hub_`, so the source must end up without one or its destructor
  // would lower the count a second time. The reset of `watch_` is needed because a moved-from
  // optional still holds a value.
  other.hub_.reset();
  other.watch_.reset();
}

RealtimeSubscription& RealtimeSubscription::operator=(RealtimeSubscription&& other) noexcept {
  if (this != &other) {
    // Gives up the viewer this object stood for before taking over the other; otherwise its count
    // would never be taken back and the publisher would not go idle.
    release();
    hub_ = std::move(other.hub_);
    watch_ = std::move(other.watch_);
    other.hub_.reset();
    other.watch_.reset();
  }
  return *this;
}

RealtimeSubscription::~RealtimeSubscription() { release(); }

// Can run more than once, since a null `hub_` makes it a no-op. The watch goes first because the
// hub owns the watched value and this may be the last reference to the hub.
void RealtimeSubscription::release() noexcept {
  watch_.reset();
  if (hub_) {
    hub_->viewer_changed(false);
    hub_.reset();
  }
}

// Needs a live subscription: after a move `watch_` is empty and must not be used.
std::shared_ptr<const RealtimeMetricsSnapshot> RealtimeSubscription::current() {
  return watch_->current();
}

// The end is checked on both sides of the wait. The publisher sets the latest document again when
// it ends, and that wake-up has to answer false although the watch reports a change.
asio::awaitable<bool> RealtimeSubscription::changed() {
  if (ended()) {
    co_return false;
  }
  const bool changed = co_await watch_->changed();
  co_return changed && !ended();
}

// An ended publisher outranks whatever the watch reports, so the final repeated document is not
// taken for a new one.
WatchPoll RealtimeSubscription::poll() {
  const WatchPoll look = watch_->poll();
  return ended() ? WatchPoll::Gone : look;
}

bool RealtimeSubscription::ended() const { return hub_->ended_.load(); }

// Members are initialised in declaration order, and this relies on it: `kpi_` reads its size from
// the already moved `inputs_`, and `executor_` takes its copy before the parameter is moved into
// the bell.
RealtimeHub::RealtimeHub(RealtimeHubInputs inputs, std::array<std::uint8_t, 16> epoch,
                         asio::any_io_executor executor)
    : inputs_(std::move(inputs)), epoch_(epoch), started_at_(steady_clock::now()),
      executor_(executor), bell_(std::make_shared<WakeBell>(std::move(executor))),
      latest_(std::shared_ptr<const RealtimeMetricsSnapshot>()), kpi_(inputs_.kpi_points) {
  // An injected clock must supply the start time too, since uptime subtracts the two. This has to
  // happen before `counters()` below computes the uptime.
  if (inputs_.monotonic) {
    started_at_ = inputs_.monotonic();
  }
  auto first = std::make_shared<RealtimeMetricsSnapshot>();
  first->epoch = epoch_;
  first->sequence = 0;
  first->expected_cadence_seconds = 2;
  // No status sample has been read yet, so the service figures in this document are their zero
  // defaults.
  first->snapshot.counters = counters();
  first->snapshot.process.cpu_percent =
      ProcessReading<double>::unsupported(std::nullopt, kReasonInitializing);
  first->snapshot.process.resident_memory_bytes =
      ProcessReading<std::uint64_t>::unsupported(std::nullopt, kReasonInitializing);
  first->snapshot.sampled_at_utc = utc_seconds_text(wall_seconds());
  latest_.set(std::move(first));
}

// The KPI source is installed here and not in the constructor because it needs a weak pointer,
// which exists only once a shared pointer owns the hub. The publisher gets its own strong
// reference, so the hub lives at least as long as that task, even if the caller drops the returned
// one.
RealtimeHub::Started RealtimeHub::start(const asio::any_io_executor& executor,
                                        RealtimeHubInputs inputs) {
  auto hub = std::make_shared<RealtimeHub>(std::move(inputs), draw_epoch(), executor);
  if (hub->inputs_.sampler) {
    hub->inputs_.sampler->install_kpi_source(
        std::make_shared<RealtimeKpiSampler>(std::weak_ptr<RealtimeHub>(hub)));
  }
  TaskHandle<void> publisher =
      spawn_task(executor, "realtime-publisher", run_realtime_publisher(hub));
  return {std::move(hub), std::move(publisher)};
}

// Each viewer gets a bell of its own; the hub's `bell_` is the one the publisher waits on.
RealtimeSubscription RealtimeHub::subscribe() {
  return subscribe_with(std::make_shared<WakeBell>(executor_));
}

RealtimeSubscription RealtimeHub::subscribe_with(std::shared_ptr<WakeBell> bell) {
  // The count is raised only once the watch exists, so a failure to subscribe does not leave
  // behind a viewer that nobody releases.
  auto watch = latest_.subscribe_with(std::move(bell));
  viewer_changed(true);
  return RealtimeSubscription(shared_from_this(), std::move(watch));
}

// The count changes before the bell rings, so the woken publisher reads the new value. Both
// directions ring: a first viewer ends the idle wait, and the last one leaving ends the active
// period.
void RealtimeHub::viewer_changed(bool added) noexcept {
  if (added) {
    subscribers_.fetch_add(1);
  } else {
    subscribers_.fetch_sub(1);
  }
  bell_->ring();
}

DashboardHistoryDocument RealtimeHub::dashboard_history() const {
  std::vector<MetricSeries> activity;
  if (inputs_.activity) {
    for (MetricSeries& series : inputs_.activity->recent_series()) {
      activity.push_back(std::move(series));
    }
  } else {
    // Without activity the document still lists the three series, each empty with a step of 60, so
    // its shape stays the same for the reader.
    for (const MetricId id : {MetricId::Searches, MetricId::Transfers, MetricId::Browses}) {
      activity.push_back(MetricSeries{id, 60, {}});
    }
  }
  // Taken after the activity series are gathered, so pushes to the KPI history are held up only
  // while the document is built.
  std::lock_guard lock(kpi_mutex_);
  return dashboard_history_document(kpi_, activity);
}

// The whole history is exchanged, so points pushed before this call are lost unless the new
// history contains them.
void RealtimeHub::replace_kpi_history(KpiHistory history) {
  std::lock_guard lock(kpi_mutex_);
  kpi_ = std::move(history);
}

void RealtimeHub::push_kpi(std::string_view sampled_at_utc, const RealtimeKpiSample& sample) {
  std::lock_guard lock(kpi_mutex_);
  kpi_.push(sampled_at_utc, sample);
}

std::int64_t RealtimeHub::wall_seconds() const {
  if (inputs_.wall_seconds) {
    return inputs_.wall_seconds();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

steady_clock::time_point RealtimeHub::monotonic() const {
  return inputs_.monotonic ? inputs_.monotonic() : steady_clock::now();
}

// A clock reading before the start gives 0 and not a huge unsigned number. Part seconds are cut
// off: 59.9 seconds count as 59.
std::uint64_t RealtimeHub::uptime_seconds() const {
  const auto elapsed = monotonic() - started_at_;
  return elapsed.count() < 0
             ? 0
             : static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

void RealtimeHub::store_service_figures(const ServiceFigures& figures) {
  std::lock_guard lock(service_mutex_);
  service_ = figures;
}

// Returns a copy made under the lock, so the caller can use it while the publisher or the minute
// source stores new figures.
ServiceFigures RealtimeHub::service_figures() const {
  std::lock_guard lock(service_mutex_);
  return service_;
}

// Combines the stored service figures with activity read at this moment, so the two halves can
// differ in age by the time since the last status sample.
ServerCountersSnapshot RealtimeHub::counters() const {
  const std::uint64_t capacity = inputs_.user_capacity ? inputs_.user_capacity->load() : 0;
  return counters_snapshot(inputs_.activity.get(), service_figures(), uptime_seconds(), capacity);
}

asio::awaitable<void> run_realtime_publisher(std::shared_ptr<RealtimeHub> hub) {
  // Whatever ends the task, viewers learn it and the sampler stops for us.
  struct EndMark {
    // Runs as a destructor so that every `co_return`, an exception and the destruction of a
    // suspended task are all covered. The reference stays valid because a coroutine's parameters
    // outlive its local variables.
    RealtimeHub& hub;
    ~EndMark() {
      // Set before the document is set again below: viewers woken by that check this flag, and
      // would go back to waiting if it were still false.
      hub.ended_.store(true);
      if (hub.inputs_.sampler) {
        hub.inputs_.sampler->realtime_subscribers.set_if_changed(0);
      }
      hub.latest_.set(hub.latest_.get());
    }
  } end_mark{*hub};

  const RealtimeHubInputs& inputs = hub->inputs_;
  WakeBell& bell = *hub->bell_;
  std::optional<WatchSubscription<bool>> shutdown;
  if (inputs.shutdown) {
    // Shutdown, new samples and viewer changes all ring the same bell, so one wait covers the
    // three and each wake-up checks them again.
    shutdown.emplace(inputs.shutdown->subscribe_with(hub->bell_));
  }
  auto stopping = [&] {
    // A shutdown watch whose source has gone counts as a shutdown.
    return shutdown && (shutdown->current() || shutdown->poll() == WatchPoll::Gone);
  };
  // Leaving here still runs the end mark, so viewers are told at once that no document will
  // follow.
  if (!inputs.process_samples) {
    co_return;
  }
  // Declared outside the loops, so numbering continues through idle periods and no number repeats
  // within the epoch.
  std::uint64_t sequence = 0;
  RateWindow received;
  RateWindow transmitted;
  RateWindow disk_read;
  RateWindow disk_write;

  for (;;) {
    // Idle until somebody watches.
    while (hub->subscribers_.load() == 0) {
      if (stopping()) {
        co_return;
      }
      co_await bell.wait();
    }
    if (stopping()) {
      co_return;
    }
    // Activate: the sampler starts, and every rate is measured from now.
    auto upstream = inputs.process_samples->subscribe_with(hub->bell_);
    if (inputs.sampler) {
      // Serves as an on/off signal: it is 1 however many viewers there are.
      inputs.sampler->realtime_subscribers.set_if_changed(1);
    }
    received = RateWindow();
    transmitted = RateWindow();
    disk_read = RateWindow();
    disk_write = RateWindow();
    {
      // Puts the present totals into the traffic windows as a baseline, so the first document can
      // already measure growth since the activation. The disk windows get their first reading with
      // the first sample.
      const ServerCountersSnapshot first = hub->counters();
      const steady_clock::time_point now = hub->monotonic();
      (void)received.push_and_rate(now, first.received_bytes_since_start);
      (void)transmitted.push_and_rate(now, first.transmitted_bytes_since_start);
    }

    for (;;) {
      if (stopping()) {
        co_return;
      }
      // The sampler is switched off before going idle. Leaving the loop also drops `upstream`, and
      // the next activation subscribes anew.
      if (hub->subscribers_.load() == 0) {
        if (inputs.sampler) {
          inputs.sampler->realtime_subscribers.set_if_changed(0);
        }
        break;
      }
      const WatchPoll look = upstream.poll();
      if (look == WatchPoll::Gone) {
        co_return;
      }
      if (look == WatchPoll::Unchanged) {
        co_await bell.wait();
        // Goes back to the top, since the bell may have rung for a shutdown or a leaving viewer
        // and not for a sample.
        continue;
      }
      // Kept by value, because it is used again after the service read has suspended this task.
      const ProcessSample sample = upstream.current();

      auto document = std::make_shared<RealtimeMetricsSnapshot>();
      RealtimeFigures& figures = document->snapshot;
      if (inputs.service) {
        auto read = inputs.service();
        const LiveStatusSnapshot status = co_await std::move(read);
        // Stored before `counters()` is called, so the counters and the network summaries of one
        // document come from the same status sample.
        hub->store_service_figures(service_figures_of(status));
        apply_live_status(figures, status);
      }
      figures.counters = hub->counters();
      // Read after the service call, next to the counters, so the time that read took is part of
      // the interval the rates are divided by.
      const steady_clock::time_point now = hub->monotonic();
      figures.receive_bytes_per_second =
          received.push_and_rate(now, figures.counters.received_bytes_since_start).per_second;
      figures.transmit_bytes_per_second =
          transmitted.push_and_rate(now, figures.counters.transmitted_bytes_since_start)
              .per_second;
      const DiskRates disk = disk_rates(disk_read, disk_write, sample, now);
      figures.disk = DiskMetrics{disk.read, disk.write, sample.disk_free_bytes,
                                 sample.disk_total_bytes};
      figures.process.cpu_percent = ProcessReading<double>::of(sample.cpu_percent);
      figures.process.resident_memory_bytes =
          ProcessReading<std::uint64_t>::of(sample.resident_memory_bytes);
      figures.hardware = inputs.hardware;
      if (inputs.activity) {
        figures.activity = latest_activity(*inputs.activity);
      }
      figures.sampled_at_utc = utc_seconds_text(hub->wall_seconds());

      // Checked before the increment, which would otherwise wrap to 0, the number of the initial
      // document.
      if (sequence == std::numeric_limits<std::uint64_t>::max()) {
        co_return;
      }
      document->epoch = hub->epoch_;
      document->sequence = ++sequence;
      // The mode is read again for each document, so a changed setting shows in the next one.
      document->expected_cadence_seconds = cadence_seconds_of_mode(
          inputs.sampler ? inputs.sampler->realtime_cadence_mode.load() : 0);

      RealtimeKpiSample point;
      point.online_users = static_cast<double>(figures.counters.online_users);
      point.committed_files = static_cast<double>(figures.counters.committed_files);
      point.connected_links = static_cast<double>(figures.counters.connected_links);
      point.cpu_percent = reading_value(sample.cpu_percent);
      point.resident_memory_bytes = reading_value(sample.resident_memory_bytes);
      point.receive_bytes_per_second = static_cast<double>(figures.receive_bytes_per_second);
      point.transmit_bytes_per_second = static_cast<double>(figures.transmit_bytes_per_second);
      point.disk_read_bytes_per_second = kpi_value(disk.read);
      point.disk_write_bytes_per_second = kpi_value(disk.write);
      point.disk_free_bytes = kpi_value(sample.disk_free_bytes);
      // The point is recorded before the document is published, so a viewer woken by the document
      // already finds it in the history. The document is handed over as const and must not be
      // changed after that.
      hub->push_kpi(figures.sampled_at_utc, point);
      hub->latest_.set(std::move(document));
    }
  }
}

} // namespace kestrum
