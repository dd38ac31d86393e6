// kestrum_load's mode login with --waves: the server CPU a login costs, read as
// the yardstick irc-login-cpu.py reads the comparison server's registrations (the CPU time
// of every server thread from its schedstat, around the logins of one wave of held
// connections, from quiet to quiet), so that the two figures compare.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/load/load_run.hpp"

namespace kestrum::bench::load {

namespace {

struct WaveResult {
  std::size_t connected = 0;
  std::size_t accepted = 0;
  std::optional<double> us_per_login; // none: the server's threads could not be read
};

double monotonic_seconds() {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Where a wave's CPU went, by thread name, in milliseconds: a thread counts from its reading
// before the wave (or from nothing when it began during the wave).
void print_by_name(const std::vector<std::pair<long, ThreadsCpu::ThreadReading>>& before,
                   const std::vector<std::pair<long, ThreadsCpu::ThreadReading>>& after) {
  struct Figure {
    double ms = 0;
    std::uint64_t faults = 0;
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    int threads = 0;
  };
  std::map<std::string, Figure> by_name;
  for (const auto& [tid, reading] : after) {
    ThreadsCpu::ThreadReading start;
    for (const auto& [old_tid, old_reading] : before) {
      if (old_tid == tid) {
        start = old_reading;
        break;
      }
    }
    Figure& figure = by_name[reading.name];
    figure.ms += static_cast<double>(reading.nanoseconds - start.nanoseconds) / 1e6;
    figure.faults += reading.minor_faults - start.minor_faults;
    figure.user += reading.user_ticks - start.user_ticks;
    figure.system += reading.system_ticks - start.system_ticks;
    ++figure.threads;
  }
  std::printf("threads (ms, minor faults, user/system ticks):");
  for (const auto& [name, figure] : by_name) {
    if (figure.ms >= 0.5 || figure.faults > 0) {
      std::printf(" %s(%d)=%.1f/%llu/%llu:%llu", name.c_str(), figure.threads, figure.ms,
                  static_cast<unsigned long long>(figure.faults), static_cast<unsigned long long>(figure.user),
                  static_cast<unsigned long long>(figure.system));
    }
  }
  std::printf("\n");
}

WaveResult run_wave(const Options& options, const tcp::endpoint& server, const ThreadsCpu& cpu,
                    std::size_t wave) {
  // KESTRUM_LOAD_THREADS=1 also prints where each wave's CPU went, thread by thread name.
  const bool per_thread = std::getenv("KESTRUM_LOAD_THREADS") != nullptr;
  auto run = std::make_unique<Run>();
  run->options = options;
  run->server = server;
  run->nick_base = wave * options.connections;
  run->sockets.resize(options.connections);
  run->logged_in.assign(options.connections, 0);
  run->in_channel.assign(options.connections, 0);

  (void)run_phase(*run, connect_worker);
  WaveResult result;
  result.connected = run->counters.connected.load();
  const std::optional<std::uint64_t> before = cpu.when_quiet();
  const auto threads_before = per_thread ? cpu.by_thread() : decltype(cpu.by_thread()){};
  const double started = monotonic_seconds();
  (void)run_phase(*run, script_worker);
  const double ended = monotonic_seconds();
  const std::optional<std::uint64_t> after = cpu.when_quiet();
  if (per_thread) {
    print_by_name(threads_before, cpu.by_thread());
    // On the clock perf's -k mono reads, so that a profile can be cut at the wave.
    std::printf("wave %zu logins from %.6f to %.6f (CLOCK_MONOTONIC)\n", wave, started, ended);
  }
  result.accepted = run->counters.accepted.load();
  if (before && after && result.accepted > 0) {
    result.us_per_login = static_cast<double>(*after - *before) / 1000.0 / static_cast<double>(result.accepted);
  }
  // The sessions end before the next wave starts (their nicks are the next wave's none).
  run->sockets.clear();
  (void)cpu.when_quiet();
  return result;
}

} // namespace

int run_login_waves(const Options& options, const tcp::endpoint& server, int server_pid) {
  const ThreadsCpu cpu(server_pid);
  std::vector<double> figures;
  for (std::size_t wave = 0; wave < options.waves; ++wave) {
    const WaveResult result = run_wave(options, server, cpu, wave);
    std::printf("wave %zu: %zu connected, %zu logged in", wave, result.connected, result.accepted);
    if (result.us_per_login) {
      std::printf(", %.1f us server CPU each", *result.us_per_login);
      figures.push_back(*result.us_per_login);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  if (figures.empty()) {
    std::fprintf(stderr, "kestrum_load: no wave logged in with the server's CPU read\n");
    return 1;
  }
  std::vector<double> sorted = figures;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  std::printf("median %.1f us per login (min %.1f, max %.1f)\n", median, sorted.front(), sorted.back());
  return 0;
}

} // namespace kestrum::bench::load
