/*
 * Takes diagnostic lines from any thread, holds them in a bounded queue and lets one background
 * thread append them to a file per day. A line passes the capture check in
 * enqueue_diagnostic_line, is queued by send, taken out in a batch by run and formatted and
 * written by append. The queue, its counters and the end flags are shared under one mutex, while
 * the deadline and the writer pointer are atomics. Until start_diagnostic_log has published a
 * writer, enqueued lines are dropped and a flush succeeds at once.
 */
#include "observability/diagnostic_log.hpp"

#include <atomic>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "async/thread_name.hpp"
#include "core/diagnostic_line.hpp"
#include "core/timezone.hpp"
#include "core/unix_time.hpp"
#include "observability/log_settings.hpp"
#include "platform/fd_write.hpp"

namespace kestrum {
namespace {

// 9999-12-31 23:59:59 UTC: the last instant a four-digit year can show.
constexpr std::uint64_t kLastFourDigitYearSecond = 253402300799;

// Relaxed order is enough because the number guards no other data; a thread may merely see a new
// deadline a moment late.
std::atomic<std::uint64_t> capture_deadline{0};
// The process's writer; set at most once and never destroyed, so the writer thread
// runs until the process ends.
std::atomic<DiagnosticLog*> process_log{nullptr};

// Calendar fields of a count of seconds since 1970-01-01 00:00:00 in some zone.
std::string format_calendar(std::int64_t seconds) {
  const CalendarTime time = calendar_time(seconds);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", time.date.year, time.date.month,
                     time.date.day, time.hour, time.minute, time.second);
}

// Writes "-" for an absent value instead of leaving the key out, so these keys keep their place in
// every line.
template <class T>
void optional_field(DiagnosticLine& line, std::string_view key, const std::optional<T>& value) {
  if (value) {
    line.field(key, *value);
  } else {
    line.field(key, "-");
  }
}

} // namespace

std::uint64_t diagnostic_capture_deadline() noexcept {
  return capture_deadline.load(std::memory_order_relaxed);
}

void set_diagnostic_capture_deadline(std::uint64_t unix_seconds) noexcept {
  capture_deadline.store(unix_seconds, std::memory_order_relaxed);
}

std::optional<std::string> format_local_timestamp(std::uint64_t unix_seconds) {
  // Checked before the cast, so the value fits a signed 64-bit integer.
  if (unix_seconds > kLastFourDigitYearSecond) {
    return std::nullopt;
  }
  const auto seconds = static_cast<std::int64_t>(unix_seconds);
  // The offset is looked up for this very instant, since daylight saving can give two entries of
  // one zone different offsets.
  const std::optional<std::int64_t> offset = local_offset_at(seconds);
  if (!offset) {
    return std::nullopt;
  }
  return format_calendar(seconds + *offset);
}

std::optional<std::string> format_utc_log_timestamp(std::uint64_t unix_seconds) {
  if (unix_seconds > kLastFourDigitYearSecond) {
    return std::nullopt;
  }
  return format_calendar(static_cast<std::int64_t>(unix_seconds));
}

bool is_diagnostic_log_file_name(std::string_view file_name) noexcept {
  constexpr std::string_view prefix = "diagnostic-";
  constexpr std::string_view suffix = ".log";
  // The exact length, 11 + 8 + 4 = 23, keeps prefix, digits and suffix from overlapping and the
  // substr below in range. Only digits are tested, not a real date: "diagnostic-99999999.log"
  // passes too.
  if (file_name.size() != prefix.size() + 8 + suffix.size() || !file_name.starts_with(prefix) ||
      !file_name.ends_with(suffix)) {
    return false;
  }
  for (const char c : file_name.substr(prefix.size(), 8)) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

std::string format_connection_diagnostic(const ConnectionDiagnostic& session) {
  DiagnosticLine line("KESTRUM_SESSION_END");
  line.field("user", session.user);
  optional_field(line, "ip", session.ip);
  line.field("peer_port", session.peer_port);
  optional_field(line, "local_port", session.local_port);
  optional_field(line, "connected_seconds", session.connected_seconds);
  optional_field(line, "last_received_message_type", session.last_received_message_type);
  optional_field(line, "last_received_ago_ms", session.last_received_ago_ms);
  optional_field(line, "last_sent_message_type", session.last_sent_message_type);
  optional_field(line, "last_sent_ago_ms", session.last_sent_ago_ms);
  optional_field(line, "last_sent_payload_bytes", session.last_sent_payload_bytes);
  optional_field(line, "last_pong_ago_ms", session.last_pong_ago_ms);
  // Unlike the fields above, an absent replacement port leaves no "-" behind; the key is omitted.
  if (session.new_peer_port) {
    line.field("new_peer_port", *session.new_peer_port);
  }
  if (session.new_local_port) {
    line.field("new_local_port", *session.new_local_port);
  }
  line.field("end", session.end);
  return line.text();
}

// ---- DiagnosticLogFile ----------------------------------------------------------------

DiagnosticLogFile::DiagnosticLogFile(std::filesystem::path folder) : folder_(std::move(folder)) {}

DiagnosticLogFile::~DiagnosticLogFile() {
  close_file();
}

// Resetting fd_ to -1 makes a second call harmless and tells append that it has to open a file
// again.
void DiagnosticLogFile::close_file() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void DiagnosticLogFile::append(const DiagnosticLogEntry& entry) {
  std::string stamp;
  // The stamp comes from the entry's own time, not the time of writing, so a line queued just
  // before midnight still lands in the file of its day.
  if (auto local = format_local_timestamp(entry.unix_seconds)) {
    stamp = std::move(*local);
  } else if (auto utc = format_utc_log_timestamp(entry.unix_seconds)) {
    stamp = std::move(*utc);
  } else {
    stamp = fmt::format_int(entry.unix_seconds).str();
  }
  std::string day_key;
  // Drops the dashes of the date: "2024-01-31 08:15:00" is cut to "2024-01-31" and gives the key
  // "20240131".
  for (const char c : std::string_view(stamp).substr(0, 10)) {
    if (c >= '0' && c <= '9') {
      day_key += c;
    }
  }
  // Days may also go backwards: an older entry arriving after a newer one reopens the older file,
  // and O_APPEND keeps what it already holds.
  if (fd_ < 0 || day_key != day_key_) {
    close_file();
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    if (error) {
      return;
    }
    const std::filesystem::path path = folder_ / ("diagnostic-" + day_key + ".log");
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      return;
    }
    // Remembered only once the file is open. After a failure fd_ stays negative, which alone makes
    // the next entry try again, whatever key is stored.
    day_key_ = std::move(day_key);
  }
  std::string line;
  // The 2 extra bytes are the space and the line feed.
  line.reserve(stamp.size() + entry.text.size() + 2);
  line += stamp;
  line += ' ';
  line += entry.text;
  line += '\n';
  write_all_to_fd(fd_, line);
}

// ---- DiagnosticLog ----------------------------------------------------------------------

DiagnosticLog::DiagnosticLog(std::filesystem::path folder, std::size_t capacity)
    : folder_(std::move(folder)), capacity_(capacity == 0 ? 1 : capacity) {}

std::expected<std::unique_ptr<DiagnosticLog>, std::error_code>
DiagnosticLog::start(std::filesystem::path folder, std::size_t capacity) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<DiagnosticLog> log(new DiagnosticLog(std::move(folder), capacity));
  try {
    // The thread keeps a raw pointer, which stays valid when the unique_ptr is moved to the caller
    // because the object itself does not move. It starts after construction, so run finds the
    // members it uses initialised.
    log->thread_ = std::thread([raw = log.get()] { raw->run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
  return log;
}

DiagnosticLog::~DiagnosticLog() {
  {
    // Setting the flag under the mutex keeps it from slipping in between the writer's check and
    // its sleep, where the wake-up would be lost and the join would hang.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  arrived_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool DiagnosticLog::send(DiagnosticLogEntry entry) {
  {
    std::lock_guard lock(mutex_);
    // Only waiting lines count towards the capacity. A batch the writer has already taken does
    // not, so a full queue's worth can be accepted while that batch is being written.
    if (closing_ || ended_ || queue_.size() >= capacity_) {
      return false;
    }
    queue_.push_back(std::move(entry));
    ++sent_;
  }
  arrived_.notify_one();
  return true;
}

bool DiagnosticLog::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Fixing the target here keeps later lines from prolonging the wait: with 5 sent and 3 handled
  // it waits for 5, even if a sixth arrives meanwhile.
  const std::uint64_t target = sent_;
  handled_.wait_for(lock, timeout, [&] { return handled_count_ >= target || ended_; });
  return handled_count_ >= target;
}

void DiagnosticLog::run() {
  set_current_thread_name("kestrum-diagnostic-log");
  DiagnosticLogFile file(folder_);
  std::unique_lock lock(mutex_);
  for (;;) {
    arrived_.wait(lock, [&] { return !queue_.empty() || closing_; });
    if (queue_.empty()) {
      break; // closing, and everything queued has been written
    }
    std::deque<DiagnosticLogEntry> batch;
    // Taking the whole queue in one swap lets the file be written without the lock, so a slow disk
    // does not block send.
    batch.swap(queue_);
    lock.unlock();
    for (const DiagnosticLogEntry& entry : batch) {
      file.append(entry);
    }
    lock.lock();
    // Counted after the whole batch, with lost lines included, so a flush cannot hang on a failed
    // write; it may wait for later lines of the same batch.
    handled_count_ += batch.size();
    handled_.notify_all();
  }
  ended_ = true;
  handled_.notify_all();
}

// ---- The process's diagnostic log ---------------------------------------------------------

void start_diagnostic_log(const std::filesystem::path& logs_folder, const Database& db) {
  if (auto settings = load_log_output_settings(db); settings) {
    set_diagnostic_capture_deadline(settings->diagnostic_log_expires_at.value_or(0));
  } else {
    // A failed read does not stop the start: the writer still runs, and a deadline set later takes
    // effect.
    DiagnosticLine("KESTRUM_DIAGNOSTIC_LOG_DEGRADED")
        .field("stage", "load-settings")
        .field("error", error_text(settings.error()))
        .emit();
  }
  auto log = DiagnosticLog::start(logs_folder);
  if (!log) {
    DiagnosticLine("KESTRUM_DIAGNOSTIC_LOG_DEGRADED")
        .field("stage", "start-writer")
        .field("error", log.error().message())
        .emit();
    return;
  }
  DiagnosticLog* none = nullptr;
  // Only the first caller swaps its writer in and gives up ownership. For a later one the
  // unique_ptr still owns the new writer, and its destructor ends and joins that thread.
  if (process_log.compare_exchange_strong(none, log->get(), std::memory_order_acq_rel)) {
    (void)log->release();
  }
  // Otherwise the first writer stays; this one ends here.
}

bool diagnostic_log_started() noexcept {
  return process_log.load(std::memory_order_acquire) != nullptr;
}

void enqueue_diagnostic_line(std::optional<std::uint64_t> now, std::string_view text) {
  // An unknown `now` counts as 0, which is below any deadline other than 0; such a line is queued
  // with 0 as its time.
  if (!diagnostic_capture_on(diagnostic_capture_deadline(), now)) {
    return;
  }
  DiagnosticLog* log = process_log.load(std::memory_order_acquire);
  if (log == nullptr) {
    return;
  }
  (void)log->send(DiagnosticLogEntry{now.value_or(0), std::string(text)});
}

bool flush_diagnostic_log(std::chrono::milliseconds timeout) {
  DiagnosticLog* log = process_log.load(std::memory_order_acquire);
  return log == nullptr || log->flush(timeout);
}

} // namespace kestrum
