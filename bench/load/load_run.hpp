#pragma once

// What the parts of kestrum_load share: the options of a run, its counters and sockets,
// the frame encoder, and the reader of the server's resident memory.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

namespace kestrum::bench::load {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What each connection does once it is open. A new mode adds a value here, its name in
// parse_mode and its script in run_script.
enum class LoadMode : std::uint8_t { Login, PrivateMessages, Channel, Share, Serve };

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::size_t connections = 2000;
  std::size_t concurrency = 256;
  unsigned hold_seconds = 0;
  unsigned answer_timeout_seconds = 30;
  unsigned threads = 4;
  LoadMode mode = LoadMode::Login;
  std::optional<int> server_pid;
  std::optional<std::filesystem::path> serve_program;
  std::uint64_t login_timeout_ms = 60000; // of a server started with --serve
  std::size_t messages = 200; // im: private messages each side of a pair sends
  std::size_t window = 16;    // im: messages in flight per direction
  std::size_t registered_channels = 1; // channel: registered channels of a started server
  bool consent = false;                // a started server requires login consent
  std::size_t files = 2000;            // share: files each client publishes
  bool share_batches = false;          // share: 870 batches instead of one 100 per file
  std::size_t searches = 400;          // share: searches of each searching client
  std::size_t search_clients = 10;     // share: clients searching at once
  bool linked = false;                 // im: pairs split across two linked servers
  std::string serve_cores;             // cores of the started server (empty: any)
  std::string linked_serve_cores;      // cores of the second, linked server
  std::size_t waves = 0;               // login: waves of N logins read by schedstat (0: one phase)
  std::string source;                  // the clients' own address (empty: the kernel picks)
};

// One file of another process under /proc, opened once, up front: once the connections are
// open this process may have no descriptor left. Each read starts from the beginning.
class ProcFile {
public:
  ProcFile(int pid, const char* name)
      : fd_(::open(fmt::format("/proc/{}/{}", pid, name).c_str(), O_RDONLY)) {}
  ~ProcFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ProcFile(const ProcFile&) = delete;
  ProcFile& operator=(const ProcFile&) = delete;

  // The file's text, NUL-terminated in `buffer`; none when the process is gone or the file
  // cannot be read.
  template <std::size_t N>
  [[nodiscard]] std::optional<std::string_view> read(std::array<char, N>& buffer) const {
    if (fd_ < 0) {
      return std::nullopt;
    }
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size() - 1, 0);
    if (n <= 0) {
      return std::nullopt;
    }
    buffer[static_cast<std::size_t>(n)] = '\0';
    return std::string_view(buffer.data(), static_cast<std::size_t>(n));
  }

private:
  int fd_;
};

// Reads the resident memory (VmRSS) of one process.
class ResidentMemory {
public:
  explicit ResidentMemory(int pid) : file_(pid, "status") {}

  // Bytes now; none when the process is gone or the file cannot be read.
  [[nodiscard]] std::optional<std::uint64_t> bytes() const {
    std::array<char, 8192> buffer{};
    const std::optional<std::string_view> text = file_.read(buffer);
    if (!text) {
      return std::nullopt;
    }
    const std::size_t at = text->find("VmRSS:");
    if (at == std::string_view::npos) {
      return std::nullopt; // a process that has ended has no resident set
    }
    return std::strtoull(buffer.data() + at + 6, nullptr, 10) * 1024;
  }

private:
  ProcFile file_;
};

// Reads the CPU time (user and system, all threads) one process has used, from its stat file.
class ProcessCpu {
public:
  explicit ProcessCpu(int pid) : file_(pid, "stat") {}

  // Seconds used so far; none when the process is gone or the file cannot be read.
  [[nodiscard]] std::optional<double> seconds() const {
    std::array<char, 4096> buffer{};
    const std::optional<std::string_view> text = file_.read(buffer);
    if (!text) {
      return std::nullopt;
    }
    // The command name in parentheses may hold spaces: fields are counted after its end.
    const std::size_t close = text->rfind(')');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    const char* at = buffer.data() + close + 1;
    // After the name: state (field 3) ... utime (14), stime (15).
    for (int field = 3; field < 14; ++field) {
      at = std::strchr(at + 1, ' ');
      if (at == nullptr) {
        return std::nullopt;
      }
    }
    char* end = nullptr;
    const unsigned long long user = std::strtoull(at, &end, 10);
    const unsigned long long system = std::strtoull(end, nullptr, 10);
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

private:
  ProcFile file_;
};

// Reads the CPU time every thread of one process has run, in nanoseconds, from each
// thread's schedstat (the scheduler's own count, not the tick-sampled stat file): the
// reading the yardstick irc-login-cpu.py takes of the comparison server.
class ThreadsCpu {
public:
  explicit ThreadsCpu(int pid) : tasks_(fmt::format("/proc/{}/task", pid)) {}

  // Nanoseconds so far, summed over the threads alive now; none when the process is gone.
  [[nodiscard]] std::optional<std::uint64_t> nanoseconds() const {
    std::uint64_t total = 0;
    // A thread that ended meanwhile reads as nothing.
    const bool listed = for_each_thread([&](const std::string& task) {
      total += std::strtoull(read_text(task + "/schedstat").c_str(), nullptr, 10);
    });
    if (!listed) {
      return std::nullopt;
    }
    return total;
  }

  // Waits until the process is quiet (under 10 ms of CPU in half a second), at most
  // three seconds; the reading then (the last one when it never was).
  [[nodiscard]] std::optional<std::uint64_t> when_quiet() const {
    const auto end = Clock::now() + 3s;
    std::optional<std::uint64_t> last = nanoseconds();
    while (last && Clock::now() < end) {
      std::this_thread::sleep_for(500ms);
      const std::optional<std::uint64_t> now = nanoseconds();
      if (!now) {
        return std::nullopt;
      }
      const bool quiet = *now - *last < 10'000'000;
      last = now;
      if (quiet) {
        break;
      }
    }
    return last;
  }

  // Nanoseconds so far of each thread alive now, by task id, with its name.
  struct ThreadReading {
    std::string name;
    std::uint64_t nanoseconds = 0;
    std::uint64_t minor_faults = 0;
    std::uint64_t user_ticks = 0;   // of the kernel's clock (sysconf _SC_CLK_TCK)
    std::uint64_t system_ticks = 0;
  };
  [[nodiscard]] std::vector<std::pair<long, ThreadReading>> by_thread() const {
    std::vector<std::pair<long, ThreadReading>> threads;
    (void)for_each_thread([&](const std::string& task) {
      ThreadReading reading;
      reading.nanoseconds = std::strtoull(read_text(task + "/schedstat").c_str(), nullptr, 10);
      reading.name = read_text(task + "/comm");
      // stat's tenth field, counted after the name's closing parenthesis
      const std::string stat = read_text(task + "/stat");
      if (const std::size_t close = stat.rfind(')'); close != std::string::npos) {
        const char* field = stat.c_str() + close + 2;
        for (int skip = 3; skip < 10 && field != nullptr; ++skip) {
          field = std::strchr(field, ' ');
          field = field != nullptr ? field + 1 : nullptr;
        }
        if (field != nullptr) {
          char* rest = nullptr;
          reading.minor_faults = std::strtoull(field, &rest, 10);
          // then cminflt, majflt, cmajflt, utime, stime
          for (int skip = 0; skip < 3 && rest != nullptr; ++skip) {
            (void)std::strtoull(rest, &rest, 10);
          }
          reading.user_ticks = std::strtoull(rest, &rest, 10);
          reading.system_ticks = std::strtoull(rest, &rest, 10);
        }
      }
      const std::size_t slash = task.rfind('/');
      threads.emplace_back(std::strtol(task.c_str() + slash + 1, nullptr, 10), std::move(reading));
    });
    return threads;
  }

private:
  // Calls `visit` with the /proc path of each thread alive now; false when the process
  // is gone.
  template <class Visit>
  bool for_each_thread(Visit&& visit) const {
    DIR* directory = ::opendir(tasks_.c_str());
    if (directory == nullptr) {
      return false;
    }
    while (const dirent* entry = ::readdir(directory)) {
      if (entry->d_name[0] != '.') {
        visit(fmt::format("{}/{}", tasks_, entry->d_name));
      }
    }
    ::closedir(directory);
    return true;
  }

  static std::string read_text(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      return {};
    }
    std::array<char, 512> text{};
    const ssize_t n = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    std::string result(text.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!result.empty() && result.back() == '\n') {
      result.pop_back();
    }
    return result;
  }

  std::string tasks_;
};

struct Counters {
  std::atomic<std::size_t> connected{0};
  std::atomic<std::size_t> connect_failed{0};
  std::atomic<std::size_t> accepted{0};     // answered 3
  std::atomic<std::size_t> refused{0};      // answered 0
  std::atomic<std::size_t> other_answer{0}; // answered with another type
  std::atomic<std::size_t> closed{0};       // closed (or reset) before answering
  std::atomic<std::size_t> read_failed{0};  // another read error (counted apart)
  std::atomic<std::size_t> timed_out{0};    // no answer within the timeout
  std::atomic<std::size_t> send_failed{0};
  // im mode
  std::atomic<std::size_t> pairs{0};         // pairs with both sides logged in
  std::atomic<std::size_t> pairs_failed{0};  // pairs that stopped early
  std::atomic<std::size_t> im_received{0};   // private messages that arrived
  std::atomic<std::size_t> im_timed_out{0};  // waits for a batch that ran out of time
  // channel mode
  std::atomic<std::size_t> joined{0};        // joins answered with 405
  std::atomic<std::size_t> join_failed{0};   // joins that ended otherwise
  std::atomic<std::size_t> lines_received{0}; // channel lines (403) that arrived
  std::atomic<std::size_t> members_short{0};  // members that did not get every line
};

inline std::string encode_frame(std::uint16_t type, std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  out.push_back(static_cast<char>(payload.size() & 0xFF));
  out.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(type & 0xFF));
  out.push_back(static_cast<char>(type >> 8));
  out.append(payload);
  return out;
}

struct Run {
  Options options;
  // One context for the whole run: the sockets opened in the connect phase live on it.
  // Declared before the sockets, so they are closed before it goes.
  asio::io_context io{4};
  tcp::endpoint server;
  std::optional<tcp::endpoint> linked_server; // linked run: where the odd connections go
  std::vector<std::unique_ptr<tcp::socket>> sockets; // slot i: connection i (null if failed)
  std::vector<std::uint8_t> logged_in;               // slot i: connection i was accepted
  std::vector<std::uint8_t> in_channel;              // slot i: connection i joined "#load"
  std::atomic<std::size_t> next{0};
  Counters counters;
  std::uint16_t data_port = 6699; // what each login announces
  std::size_t nick_base = 0;      // connection i logs in as nick_of(nick_base + i)
};

inline std::string nick_of(std::size_t index) { return fmt::format("load{:06}", index); }

inline double per_second(std::size_t count, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
}

inline std::string memory_text(std::optional<std::uint64_t> bytes) {
  return bytes ? fmt::format("{:.1f} MiB", static_cast<double>(*bytes) / (1024.0 * 1024.0)) : "unknown";
}

// Runs the run's context on its K threads until no work is left: the time that took.
inline Clock::duration run_io(Run& run) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < run.options.threads; ++i) {
    threads.emplace_back([&run] { run.io.run(); });
  }
  run.io.run();
  for (auto& thread : threads) {
    thread.join();
  }
  return Clock::now() - start;
}

// Runs `worker` C times side by side on `threads` threads; returns the elapsed time.
template <typename Worker>
Clock::duration run_phase(Run& run, Worker worker) {
  run.io.restart();
  run.next = 0;
  const std::size_t workers = std::min(run.options.concurrency, std::max<std::size_t>(1, run.options.connections));
  for (std::size_t i = 0; i < workers; ++i) {
    // Each worker on a strand of its own: its socket, timer and coroutine never run on
    // two threads at once.
    asio::co_spawn(asio::make_strand(run.io), worker(run), asio::detached);
  }
  return run_io(run);
}

// The phases every mode starts with (kestrum_load.cpp): open the N connections; log each
// open one in and read the first answer.
asio::awaitable<void> connect_worker(Run& run);
asio::awaitable<void> script_worker(Run& run);

// Mode login with --waves W (login_waves.cpp): W waves of N logins, each read as the
// comparison server's registrations are; prints each wave and the median. The exit code.
int run_login_waves(const Options& options, const tcp::endpoint& server, int server_pid);

// Mode share: publishes every client's files, waits until the server has them all and
// runs the search phases (share_phases.cpp).
void run_share_phases(Run& run, const std::optional<ResidentMemory>& memory);

} // namespace kestrum::bench::load
