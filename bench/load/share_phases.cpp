// kestrum_load's mode share: publishing every client's files and the search phases over them.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <sqlite3.h>
#include "bench/load/share_file_names.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "platform/file_limits.hpp"

#include "bench/load/load_run.hpp"

namespace kestrum::bench::load {
namespace {

// --- Publishing and searching (mode share) ----------------------------------------------

using kestrum::bench::kShareLastWord;
using kestrum::bench::share_file;
using kestrum::bench::ShareFile;

// The server writes a session's spooled files once it has been quiet this long.
constexpr auto kShareQuietDelay = 10s;
// Bytes of share frames per write while publishing, and the payload of one 870 batch
// (below the smallest maximum payload a server is set to).
constexpr std::size_t kShareWriteBytes = 64 * 1024;
constexpr std::size_t kShareBatchPayload = 2000;

constexpr std::string_view kShareChecksum = "0123456789abcdef0123456789abcdef";

// A client's whole list as share frames (100 per file, or 870 batches of one folder's
// files), cut into writes of about kShareWriteBytes.
std::vector<std::string> share_writes(std::size_t client, std::size_t files, bool batches) {
  std::vector<std::string> writes(1);
  const auto add_frame = [&writes](std::uint16_t type, std::string_view payload) {
    if (writes.back().size() >= kShareWriteBytes) {
      writes.emplace_back();
    }
    writes.back() += encode_frame(type, payload);
  };
  std::string batch;
  std::string batch_directory;
  for (std::size_t file = 0; file < files; ++file) {
    const ShareFile f = share_file(client, file, files);
    const std::string entry = fmt::format("\"{}\" {} {} 128 44100 {}", batches ? f.name : f.directory + f.name,
                                          kShareChecksum, f.size, 180 + f.size % 120);
    if (!batches) {
      add_frame(100, entry);
      continue;
    }
    if (!batch.empty() && (f.directory != batch_directory || batch.size() + entry.size() + 1 > kShareBatchPayload)) {
      add_frame(870, batch);
      batch.clear();
    }
    if (batch.empty()) {
      batch_directory = f.directory;
      batch = fmt::format("\"{}\"", f.directory);
    }
    batch += ' ';
    batch += entry;
  }
  if (!batch.empty()) {
    add_frame(870, batch);
  }
  return writes;
}

// Frames of one connection through a buffer of its own: a read takes whatever has
// arrived, so a long answer costs this tool few system calls and the latencies stay the
// server's.
class FrameReader {
public:
  explicit FrameReader(tcp::socket& socket) : socket_(socket), buffer_(256 * 1024) {}

  struct Frame {
    unsigned type = 0;
    std::string_view payload; // valid until the next call
  };

  // The next frame, or the read error (operation_aborted when a deadline cancelled it).
  asio::awaitable<std::expected<Frame, boost::system::error_code>> next() {
    begin_ += consumed_;
    consumed_ = 0;
    for (;;) {
      const std::size_t held = end_ - begin_;
      if (held >= 4) {
        const auto* head = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
        const std::size_t length = head[0] | (head[1] << 8);
        if (held >= 4 + length) {
          consumed_ = 4 + length;
          co_return Frame{static_cast<unsigned>(head[2] | (head[3] << 8)),
                          std::string_view(buffer_.data() + begin_ + 4, length)};
        }
      }
      if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, held);
        begin_ = 0;
        end_ = held;
      }
      auto [error, got] = co_await socket_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                                           asio::as_tuple(asio::use_awaitable));
      if (error) {
        co_return std::unexpected(error);
      }
      end_ += got;
    }
  }

private:
  tcp::socket& socket_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t consumed_ = 0;
};

// Cancels the socket's reads when the time runs out (the handler may outlive the caller's
// frame, so what it touches is shared); cancel() disarms it.
class ReadDeadline {
public:
  ReadDeadline(const asio::any_io_executor& executor, tcp::socket& socket, Clock::duration limit)
      : timer_(executor, limit) {
    timer_.async_wait([expired = expired_, &socket](boost::system::error_code error) {
      if (!error) {
        *expired = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
      }
    });
  }
  ~ReadDeadline() { timer_.cancel(); }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
  [[nodiscard]] bool expired() const { return *expired_; }

private:
  std::shared_ptr<bool> expired_ = std::make_shared<bool>(false);
  asio::steady_timer timer_;
};

struct SearchKind {
  const char* name;
  std::string query; // the 200 payload
};

// The mix every searching client cycles through, each client from another start.
std::vector<SearchKind> share_search_mix() {
  return {
      {"common word", "FILENAME CONTAINS \"love\""},
      {"two words", "FILENAME CONTAINS \"queen night\""},
      {"rare word", fmt::format("FILENAME CONTAINS \"{}\"", kShareLastWord)},
      {"MAX_RESULTS 100", "FILENAME CONTAINS \"dream\" MAX_RESULTS 100"},
  };
}

struct SearchSample {
  std::size_t kind = 0;
  double first_ms = 0; // the first 201 line (the end when there is none)
  double end_ms = 0;   // the 202
  std::size_t lines = 0;
};

struct ShareLoad {
  std::size_t files = 0;
  bool batches = false;
  std::vector<std::unique_ptr<FrameReader>> readers; // slot i: connection i's, once it reads
  std::atomic<std::int64_t> last_sent_ns{0};         // since the phase's start
  std::vector<std::uint8_t> published;               // slot i: connection i sent every file
  std::atomic<std::size_t> publishers{0};            // clients whose every file went out
  std::atomic<std::size_t> publish_failed{0};
  std::atomic<std::size_t> searches_failed{0};       // no 202 in time, or the connection failed
  Clock::time_point phase_start;
  std::vector<std::vector<SearchSample>> samples;    // per searching client
};

FrameReader& reader_of(Run& run, ShareLoad& load, std::size_t index) {
  if (!load.readers[index]) {
    load.readers[index] = std::make_unique<FrameReader>(*run.sockets[index]);
  }
  return *load.readers[index];
}

asio::awaitable<void> publish_files(Run& run, ShareLoad& load, std::size_t index) {
  const std::vector<std::string> writes = share_writes(index, load.files, load.batches);
  for (const std::string& bytes : writes) {
    auto [error, sent] = co_await asio::async_write(*run.sockets[index], asio::buffer(bytes),
                                                    asio::as_tuple(asio::use_awaitable));
    if (error) {
      load.publish_failed.fetch_add(1);
      co_return;
    }
  }
  const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - load.phase_start).count();
  std::int64_t last = load.last_sent_ns.load();
  while (at > last && !load.last_sent_ns.compare_exchange_weak(last, at)) {
  }
  load.published[index] = 1;
  load.publishers.fetch_add(1);
}

// Sends one search and reads its answer up to the 202; none when it did not end in time.
asio::awaitable<std::optional<SearchSample>> timed_search(Run& run, ShareLoad& load, std::size_t index,
                                                          const std::string& frame) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket& socket = *run.sockets[index];
  FrameReader& reader = reader_of(run, load, index);
  const ReadDeadline deadline(executor, socket, std::chrono::seconds(run.options.answer_timeout_seconds));
  const auto start = Clock::now();
  auto [error, sent] = co_await asio::async_write(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return std::nullopt;
  }
  SearchSample sample;
  for (;;) {
    auto frame_read = co_await reader.next();
    if (!frame_read) {
      co_return std::nullopt;
    }
    if (frame_read->type != 201 && frame_read->type != 202) {
      continue;
    }
    const double at = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (sample.lines == 0) {
      sample.first_ms = at;
    }
    if (frame_read->type == 202) {
      sample.end_ms = at;
      co_return sample;
    }
    ++sample.lines;
  }
}

// Sends `request` and counts the `line` frames of its answer up to the `end` frame;
// nothing when the write or a read fails first.
asio::awaitable<std::optional<std::size_t>> count_answer_lines(tcp::socket& socket, FrameReader& reader,
                                                               std::string request, unsigned line, unsigned end) {
  auto [error, sent] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return std::nullopt;
  }
  std::size_t lines = 0;
  for (;;) {
    auto frame = co_await reader.next();
    if (!frame) {
      co_return std::nullopt;
    }
    if (frame->type == line) {
      ++lines;
    } else if (frame->type == end) {
      co_return lines;
    }
  }
}

// Polls with client `index` until every file is searchable: a search for the word only
// each client's last file holds finds every other publisher's (a session's files are
// written in order, so its last file found means all of them are; verify_published checks
// that afterwards). Sets `searchable` to the time of the answer that showed it, since the
// phase's start; leaves it empty when `limit` passed first.
asio::awaitable<void> await_searchable(Run& run, ShareLoad& load, std::size_t index, std::size_t markers,
                                       Clock::duration limit,
                                       std::optional<Clock::duration>* searchable) {
  auto executor = co_await asio::this_coro::executor;
  const std::string poll =
      encode_frame(200, fmt::format("FILENAME CONTAINS \"{}\" MAX_RESULTS {}", kShareLastWord, markers + 100));
  tcp::socket& socket = *run.sockets[index];
  FrameReader& reader = reader_of(run, load, index);
  asio::steady_timer pause(executor);
  while (Clock::now() - load.phase_start < limit) {
    const ReadDeadline deadline(executor, socket, std::chrono::seconds(run.options.answer_timeout_seconds));
    const auto found = co_await count_answer_lines(socket, reader, poll, 201, 202);
    if (!found) {
      co_return;
    }
    if (*found >= markers) {
      *searchable = Clock::now() - load.phase_start;
      co_return;
    }
    pause.expires_after(10ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Browses (211) every other client that published, one after another, and adds the
// files each lists (212 lines up to its 213) to `listed`; a browse that fails counts none.
asio::awaitable<void> verify_published(Run& run, ShareLoad& load, std::size_t index, std::uint64_t* listed) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket& socket = *run.sockets[index];
  FrameReader& reader = reader_of(run, load, index);
  for (std::size_t other = 0; other < load.published.size(); ++other) {
    if (other == index || load.published[other] == 0) {
      continue;
    }
    const ReadDeadline deadline(executor, socket, std::chrono::seconds(run.options.answer_timeout_seconds));
    const auto lines = co_await count_answer_lines(socket, reader, encode_frame(211, nick_of(other)), 212, 213);
    if (!lines) {
      co_return;
    }
    *listed += *lines;
  }
}

// One searching client: `count` searches back to back through the mix, from kind `first`.
asio::awaitable<void> search_client(Run& run, ShareLoad& load, std::size_t index, std::size_t count,
                                    std::size_t first, std::vector<SearchSample>& samples) {
  const std::vector<SearchKind> mix = share_search_mix();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t kind = (first + i) % mix.size();
    const std::string frame = encode_frame(200, mix[kind].query);
    auto sample = co_await timed_search(run, load, index, frame);
    if (!sample) {
      load.searches_failed.fetch_add(1);
      co_return; // the connection's reads are no longer at a frame boundary
    }
    sample->kind = kind;
    samples.push_back(*sample);
  }
}

// Runs `start(index)` for each client in `clients` at once, each on a strand of its own.
template <typename Start>
Clock::duration run_share_clients(Run& run, const std::vector<std::size_t>& clients, Start start) {
  run.io.restart();
  for (const std::size_t index : clients) {
    asio::co_spawn(asio::make_strand(run.io), start(index), asio::detached);
  }
  return run_io(run);
}

double nearest_rank(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::ranges::sort(values);
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// One search phase: `searchers` clients at once, `count` searches each; prints the
// latencies of all searches and of each kind.
void run_search_phase(Run& run, ShareLoad& load, const std::vector<std::size_t>& searchers, std::size_t count) {
  load.samples.assign(searchers.size(), {});
  load.searches_failed = 0;
  std::vector<std::size_t> slots(searchers.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i] = i;
  }
  const auto elapsed = run_share_clients(run, slots, [&](std::size_t slot) {
    return search_client(run, load, searchers[slot], count, slot, load.samples[slot]);
  });
  const std::vector<SearchKind> mix = share_search_mix();
  std::vector<double> ends;
  std::vector<std::vector<double>> kind_ends(mix.size());
  std::vector<std::vector<double>> kind_firsts(mix.size());
  std::vector<std::size_t> kind_lines(mix.size());
  for (const auto& client : load.samples) {
    for (const SearchSample& sample : client) {
      ends.push_back(sample.end_ms);
      kind_ends[sample.kind].push_back(sample.end_ms);
      kind_firsts[sample.kind].push_back(sample.first_ms);
      kind_lines[sample.kind] += sample.lines;
    }
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf("search, %zu client%s at once: %zu searches in %.3f s (%.0f/s), %zu failed; "
              "to the 202: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              searchers.size(), searchers.size() == 1 ? "" : "s", ends.size(), seconds,
              seconds > 0 ? static_cast<double>(ends.size()) / seconds : 0.0, load.searches_failed.load(),
              nearest_rank(ends, 0.5), nearest_rank(ends, 0.99), nearest_rank(ends, 1.0));
  for (std::size_t kind = 0; kind < mix.size(); ++kind) {
    const std::size_t n = kind_ends[kind].size();
    std::printf("  %-16s %5zu searches, %6.0f lines each; first line p50 %7.2f ms; 202 p50 %7.2f ms, "
                "p99 %7.2f ms\n",
                mix[kind].name, n, n > 0 ? static_cast<double>(kind_lines[kind]) / static_cast<double>(n) : 0.0,
                nearest_rank(kind_firsts[kind], 0.5), nearest_rank(kind_ends[kind], 0.5),
                nearest_rank(kind_ends[kind], 0.99));
  }
}

} // namespace

// The share mode's phases after the logins: every logged-in client publishes its files at
// once, the first one polls until all are searchable, then the searches run from one
// client and from several at once.
void run_share_phases(Run& run, const std::optional<ResidentMemory>& memory) {
  ShareLoad load;
  load.files = run.options.files;
  load.batches = run.options.share_batches;
  load.readers.resize(run.options.connections);
  load.published.assign(run.options.connections, 0);
  std::vector<std::size_t> clients;
  for (std::size_t i = 0; i < run.options.connections; ++i) {
    if (run.sockets[i] && run.logged_in[i]) {
      clients.push_back(i);
    }
  }
  if (clients.empty() || load.files == 0) {
    std::printf("share: no logged-in client or no files to publish\n");
    return;
  }
  // The login greetings arrive before the lists go out.
  std::this_thread::sleep_for(1s);
  const auto memory_before = memory ? memory->bytes() : std::nullopt;
  load.phase_start = Clock::now();
  const auto publish_time =
      run_share_clients(run, clients, [&](std::size_t index) { return publish_files(run, load, index); });
  const std::size_t publishers = load.publishers.load();
  const std::uint64_t files = publishers * load.files;
  const double last_sent = static_cast<double>(load.last_sent_ns.load()) / 1e9;
  std::printf("publish: %zu clients sent %zu files each (%s) in %.3f s (%.0f files/s sent); %zu failed\n",
              publishers, load.files, load.batches ? "870 batches" : "one 100 per file",
              std::chrono::duration<double>(publish_time).count(), per_second(files, publish_time),
              load.publish_failed.load());

  // Every other publisher's last file; the prober's own files are not offered to it.
  const std::size_t prober = clients.front();
  const std::size_t markers = publishers - load.published[prober];
  std::optional<Clock::duration> searchable;
  run_share_clients(run, {prober}, [&](std::size_t index) {
    return await_searchable(run, load, index, markers, kShareQuietDelay + 600s, &searchable);
  });
  if (!searchable) {
    std::printf("searchable: not every file was searchable within %lld s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kShareQuietDelay + 600s).count()));
    return;
  }
  const double after_last = std::chrono::duration<double>(*searchable).count() - last_sent;
  const double beyond_quiet = after_last - std::chrono::duration<double>(kShareQuietDelay).count();
  std::printf("searchable: all %llu files %.3f s after the last file was sent, %.3f s beyond the %lld quiet "
              "seconds: %.0f files/s (all files over the time beyond the quiet seconds)\n",
              static_cast<unsigned long long>(files), after_last, beyond_quiet,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kShareQuietDelay).count()),
              beyond_quiet > 0 ? static_cast<double>(files) / beyond_quiet : 0.0);
  if (memory) {
    std::printf("server memory: %s before the lists, %s with every file searchable\n",
                memory_text(memory_before).c_str(), memory_text(memory->bytes()).c_str());
  }
  std::uint64_t listed = 0;
  run_share_clients(run, {prober}, [&](std::size_t index) { return verify_published(run, load, index, &listed); });
  const std::uint64_t expected = (publishers - load.published[prober]) * load.files;
  std::printf("verified: browses of the other %zu publishers list %llu of their %llu files%s\n",
              publishers - load.published[prober], static_cast<unsigned long long>(listed),
              static_cast<unsigned long long>(expected), listed == expected ? "" : " (MISSING FILES)");

  if (run.options.searches == 0) {
    return;
  }
  run_search_phase(run, load, {prober}, run.options.searches);
  std::vector<std::size_t> searchers(clients.begin(),
                                     clients.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(run.options.search_clients, clients.size())));
  if (searchers.size() > 1) {
    run_search_phase(run, load, searchers, run.options.searches);
  }
}

} // namespace kestrum::bench::load
