#include "observability/minute_sampler.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "async/wake_bell.hpp"
#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

ProcessMetricsError sink_error(MetricError error) {
  return static_cast<ProcessMetricsError>(static_cast<std::uint8_t>(error));
}

bool unsupported(const auto& reading) {
  return reading.state == std::remove_cvref_t<decltype(reading)>::State::Unsupported;
}

CompletedMinuteSample completed_minute(std::int64_t sampled_at, const ProcessSample& sample,
                                       const MinuteKpis& kpis) {
  CompletedMinuteSample minute;
  minute.kpis = kpis;
  minute.sampled_at = sampled_at;
  minute.cpu_percent = sample.cpu_percent.value;
  minute.resident_memory_bytes = sample.resident_memory_bytes.value;
  return minute;
}

// Waits until `deadline` of the sampler's monotonic clock, or a ring of `bell`.
asio::awaitable<void> wait_until(asio::steady_timer& timer, WakeBell& bell,
                                 const MetricsClock& clock, steady_clock::time_point deadline) {
  using namespace kestrum::race_operators;
  const auto left = deadline - clock.monotonic_now();
  timer.expires_after(std::max(left, steady_clock::duration::zero()));
  (void)co_await (timer.async_wait(asio::use_awaitable) || bell.wait());
}

} // namespace

void SamplerSharedState::install_kpi_source(std::shared_ptr<MinuteKpiSource> source) {
  std::lock_guard lock(kpi_mutex_);
  kpi_source_ = std::move(source);
}

std::shared_ptr<MinuteKpiSource> SamplerSharedState::kpi_source() const {
  std::lock_guard lock(kpi_mutex_);
  return kpi_source_;
}

std::optional<nanoseconds> delay_to_boundary(nanoseconds since_epoch, nanoseconds cadence) {
  if (cadence <= nanoseconds::zero() || since_epoch < nanoseconds::zero()) {
    return std::nullopt;
  }
  return cadence - since_epoch % cadence;
}

MetricReading<double> CpuSmoothing::smooth(MetricReading<double> reading,
                                           steady_clock::time_point now, nanoseconds window) {
  nanoseconds interval = nanoseconds::zero();
  if (last_ && now > *last_) {
    interval = now - *last_;
  }
  last_ = now;
  if (reading.state != MetricReading<double>::State::Current) {
    return reading;
  }
  entries_.push_back(Entry{now, reading.value, interval});
  while (!entries_.empty() && now - entries_.front().at >= window) {
    entries_.pop_front();
  }
  if (entries_.empty()) {
    return reading;
  }
  double weights = 0.0;
  double weighted = 0.0;
  for (const Entry& entry : entries_) {
    const double seconds = std::chrono::duration<double>(entry.interval).count();
    weights += seconds;
    weighted += seconds * entry.value;
  }
  return MetricReading<double>::current(weights > 0.0 ? weighted / weights : reading.value);
}

std::chrono::seconds RealtimeCadence::interval() const noexcept {
  switch (mode_) {
  case 0:
    return std::chrono::seconds(2);
  case 1:
    return std::chrono::seconds(5);
  default:
    return std::chrono::seconds(10);
  }
}

void RealtimeCadence::record(nanoseconds cost, nanoseconds lateness) noexcept {
  const nanoseconds interval = this->interval();
  const bool fast = cost < interval && lateness.count() * 4 < interval.count();
  if (fast) {
    if (fast_streak_ < 255) {
      ++fast_streak_;
    }
    if (fast_streak_ >= 3) {
      fast_streak_ = 0;
      mode_ = mode_ == 0 ? 0 : static_cast<std::uint8_t>(mode_ - 1);
    }
  } else {
    fast_streak_ = 0;
    mode_ = std::min<std::uint8_t>(2, static_cast<std::uint8_t>(mode_ + 1));
  }
}

RateWindow::Rate RateWindow::push_and_rate(steady_clock::time_point now, std::uint64_t total) {
  if (samples_.empty()) {
    samples_.emplace_back(now, total);
    return {};
  }
  while (samples_.size() >= 2 && now - samples_[1].first >= 60s) {
    samples_.pop_front();
  }
  const auto& [oldest_at, oldest_total] = samples_.front();
  const auto elapsed = std::chrono::duration_cast<nanoseconds>(now - oldest_at).count();
  std::uint64_t rate = 0;
  if (elapsed > 0) {
    // A day of terabytes per second times 10^9 passes 64 bits: count in 128.
    __extension__ typedef unsigned __int128 Wide;
    const Wide grown = total > oldest_total ? total - oldest_total : 0;
    const Wide per_second = grown * 1'000'000'000U / static_cast<Wide>(elapsed);
    rate = per_second > std::numeric_limits<std::uint64_t>::max()
               ? std::numeric_limits<std::uint64_t>::max()
               : static_cast<std::uint64_t>(per_second);
  }
  samples_.emplace_back(now, total);
  return {true, rate};
}

asio::awaitable<MinuteSamplerEnd> run_minute_kpi_sampler(MinuteSamplerInputs inputs) {
  using namespace kestrum::race_operators;
  const auto executor = co_await asio::this_coro::executor;
  const MetricsClock& clock = *inputs.clock;
  const nanoseconds cadence = inputs.cadence;

  auto next_delay = [&]() -> std::optional<nanoseconds> {
    return delay_to_boundary(
        std::chrono::duration_cast<nanoseconds>(clock.wall_now().time_since_epoch()), cadence);
  };
  const auto first = next_delay();
  if (!first) {
    co_return std::unexpected(ProcessMetricsError::IntervalNotPositive);
  }
  steady_clock::time_point minute_deadline = clock.monotonic_now() + *first;
  std::optional<steady_clock::time_point> realtime_deadline;
  CpuSmoothing smoothing;
  RealtimeCadence realtime;

  const auto bell = std::make_shared<WakeBell>(executor);
  auto stop = inputs.stop->subscribe_with(bell);
  auto viewers = inputs.shared->realtime_subscribers.subscribe_with(bell);
  asio::steady_timer timer(executor);
  std::uint64_t seen_viewer_version = inputs.shared->realtime_subscribers.version();

  auto publish = [&](const ProcessSample& sample) { inputs.live_snapshot->set(sample); };

  for (;;) {
    if (stop.current()) {
      co_return MinuteSamplerEnd();
    }
    // Event B: the viewers changed.
    if (const std::uint64_t version = inputs.shared->realtime_subscribers.version();
        version != seen_viewer_version) {
      seen_viewer_version = version;
      if (viewers.current() != 0) {
        realtime_deadline = clock.monotonic_now();
      } else {
        realtime_deadline.reset();
        realtime.reset();
        inputs.shared->realtime_cadence_mode.store(0);
      }
    }

    const steady_clock::time_point now = clock.monotonic_now();
    // Event A: the minute tick.
    if (now >= minute_deadline) {
      const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                            clock.wall_now().time_since_epoch())
                            .count();
      const auto delay = next_delay();
      if (wall < 0 || !delay) {
        co_return std::unexpected(ProcessMetricsError::IntervalNotPositive);
      }
      minute_deadline = now + *delay;
      ProcessSample sample = inputs.probe->sample_process(now);
      sample.cpu_percent = smoothing.smooth(sample.cpu_percent, now, cadence);

      MinuteKpis kpis;
      if (std::shared_ptr<MinuteKpiSource> source = inputs.shared->kpi_source()) {
        asio::steady_timer limit(executor, cadence);
        auto answered = co_await (source->collect_minute_kpis(sample) ||
                                  limit.async_wait(asio::use_awaitable) || stop.changed());
        if (answered.index() == 0) {
          kpis = std::get<0>(std::move(answered));
        } else if (answered.index() == 1) {
          DiagnosticLine("KESTRUM_MINUTE_KPI_TIMEOUT")
              .field("limit_seconds",
                     std::chrono::duration_cast<std::chrono::seconds>(cadence).count())
              .field("written", "null")
              .emit();
        } else if (!std::get<2>(answered) || stop.current()) {
          co_return MinuteSamplerEnd();
        }
      }

      if (!unsupported(sample.cpu_percent) && !unsupported(sample.resident_memory_bytes)) {
        CompletedMinuteSample minute = completed_minute(wall, sample, kpis);
        const MinuteInsertResult stored = co_await inputs.sink->record_minute(std::move(minute));
        // A busy database loses this minute only (the store says so itself); the next
        // minute is tried as usual.
        if (!stored && stored.error() != MetricError::DatabaseBusy) {
          co_return std::unexpected(sink_error(stored.error()));
        }
      }
      if (viewers.current() != 0) {
        publish(sample);
      }
      continue;
    }

    // Event C: the realtime tick.
    if (realtime_deadline && now >= *realtime_deadline) {
      if (viewers.current() == 0) {
        realtime_deadline.reset();
        continue;
      }
      const nanoseconds lateness = now - *realtime_deadline;
      const steady_clock::time_point started = clock.monotonic_now();
      ProcessSample sample = inputs.probe->sample_process(started);
      sample.cpu_percent = smoothing.smooth(sample.cpu_percent, started, cadence);
      realtime.record(clock.monotonic_now() - started, lateness);
      inputs.shared->realtime_cadence_mode.store(realtime.mode());
      publish(sample);
      realtime_deadline = clock.monotonic_now() + realtime.interval();
      continue;
    }

    const steady_clock::time_point wake =
        realtime_deadline ? std::min(minute_deadline, *realtime_deadline) : minute_deadline;
    co_await wait_until(timer, *bell, clock, wake);
  }
}

} // namespace kestrum
