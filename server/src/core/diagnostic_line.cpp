#include "core/diagnostic_line.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sys/uio.h>
#include <unistd.h>

#include "encoding/ascii_case.hpp"

namespace kestrum {
namespace {

std::mutex sink_mutex;
DiagnosticSink current_sink; // empty: standard error

// Writes `parts` whole, going on after a short write. One writev() per batch keeps lines
// whole when several threads log at once, without copying a line to put its end after it.
void write_all_to_stderr(std::span<iovec> parts) {
  std::size_t first = 0;
  while (first < parts.size()) {
    const ssize_t n =
        ::writev(STDERR_FILENO, &parts[first], static_cast<int>(parts.size() - first));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return; // nowhere left to report this
    }
    auto written = static_cast<std::size_t>(n);
    while (first < parts.size() && written >= parts[first].iov_len) {
      written -= parts[first].iov_len;
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + written;
      parts[first].iov_len -= written;
    }
  }
}

constexpr char kLineEnd = '\n';

// The held lines may grow to this before they are written at once: a loop turn's worth
// of logins, not a flood kept in memory.
constexpr std::size_t kHeldBytesLimit = 64 * 1024;

// The lines held by emit_later(), of every thread, in the order they were emitted: whole
// lines with their ends, back to back, and where each ends, so that a sink receives them
// one by one. Guarded by sink_mutex, so a line written at once from any thread goes out
// behind every line held before it.
struct HeldLines {
  std::string bytes;
  std::vector<std::size_t> ends;
  bool flush_scheduled = false;
  bool flushed_at_exit = false; // the exit handler is registered
};

// Never destroyed, so that a line emitted while the process's static objects end still
// finds it; the lines still held when the process ends are written by an exit handler.
HeldLines& held = *new HeldLines;

// How the calling thread has held lines written soon (install_later_line_flush).
struct ThreadFlush {
  LaterLineFlushScheduler schedule = nullptr;
  void* context = nullptr;
};
thread_local ThreadFlush thread_flush;

// Writes the held lines and then `line` (when given) to the current sink; the caller
// holds sink_mutex.
void write_locked(const std::string* line) {
  if (current_sink) {
    std::size_t from = 0;
    for (const std::size_t end : held.ends) {
      current_sink(std::string_view(held.bytes).substr(from, end - from));
      from = end;
    }
    if (line != nullptr) {
      std::string whole;
      whole.reserve(line->size() + 1);
      whole += *line;
      whole += kLineEnd;
      current_sink(whole);
    }
  } else {
    std::array<iovec, 3> parts{};
    std::size_t count = 0;
    if (!held.bytes.empty()) {
      parts[count++] = iovec{held.bytes.data(), held.bytes.size()};
    }
    if (line != nullptr) {
      parts[count++] = iovec{const_cast<char*>(line->data()), line->size()};
      parts[count++] = iovec{const_cast<char*>(&kLineEnd), 1};
    }
    write_all_to_stderr(std::span(parts.data(), count));
  }
  held.bytes.clear();
  held.ends.clear();
}

} // namespace

// Room for a typical line with its fields from the start: a line grown field by field
// moved its bytes two or three times.
constexpr std::size_t kTypicalLineBytes = 192;

namespace {

// The room of the last line this thread finished, for its next line. Lines written while
// the thread's own objects are destroyed (an ending thread, the process's exit) find it
// gone and take room of their own.
constexpr std::size_t kLargestKeptRoom = 4 * 1024;
struct SpareLineRoom {
  SpareLineRoom() = default;
  SpareLineRoom(const SpareLineRoom&) = delete;
  SpareLineRoom& operator=(const SpareLineRoom&) = delete;
  ~SpareLineRoom() { alive = false; }
  std::string room;
  bool alive = true;
};
thread_local SpareLineRoom spare_line;

} // namespace

DiagnosticLine::DiagnosticLine(std::string_view event) {
  if (spare_line.alive) {
    line_.swap(spare_line.room);
  }
  line_.reserve(std::max(kTypicalLineBytes, event.size()));
  line_ += event;
}

DiagnosticLine::~DiagnosticLine() {
  if (spare_line.alive && line_.capacity() > spare_line.room.capacity() &&
      line_.capacity() <= kLargestKeptRoom) {
    line_.clear();
    line_.swap(spare_line.room);
  }
}

DiagnosticLine& DiagnosticLine::field(std::string_view key, std::string_view value) {
  line_ += ' ';
  line_ += key;
  line_ += '=';
  append_escaped_value(line_, value);
  return *this;
}

DiagnosticLine& DiagnosticLine::raw_field(std::string_view key, std::string_view value) {
  line_ += ' ';
  line_ += key;
  line_ += '=';
  line_ += value;
  return *this;
}

void DiagnosticLine::emit() const {
  std::lock_guard lock(sink_mutex);
  write_locked(&line_);
}

void DiagnosticLine::emit_later() const {
  const ThreadFlush flush = thread_flush;
  std::unique_lock lock(sink_mutex);
  if (flush.schedule == nullptr || held.bytes.size() + line_.size() >= kHeldBytesLimit) {
    write_locked(&line_);
    return;
  }
  held.bytes += line_;
  held.bytes += kLineEnd;
  held.ends.push_back(held.bytes.size());
  if (!std::exchange(held.flushed_at_exit, true)) {
    std::atexit(flush_later_lines);
  }
  if (!std::exchange(held.flush_scheduled, true)) {
    lock.unlock();
    flush.schedule(flush.context);
  }
}

void install_later_line_flush(LaterLineFlushScheduler schedule, void* context) {
  thread_flush = ThreadFlush{schedule, context};
}

void flush_later_lines() {
  std::lock_guard lock(sink_mutex);
  held.flush_scheduled = false;
  if (!held.bytes.empty()) {
    write_locked(nullptr);
  }
}

void append_escaped_value(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t run = 0; // start of the bytes not yet copied
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (!encoding::is_ascii_control(byte)) {
      continue;
    }
    out.append(value.data() + run, i - run);
    run = i + 1;
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0x0f];
  }
  out.append(value.data() + run, value.size() - run);
}

ScopedDiagnosticSink::ScopedDiagnosticSink(DiagnosticSink sink) {
  std::lock_guard lock(sink_mutex);
  previous_ = std::exchange(current_sink, std::move(sink));
}

ScopedDiagnosticSink::~ScopedDiagnosticSink() {
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(previous_);
}

} // namespace kestrum
