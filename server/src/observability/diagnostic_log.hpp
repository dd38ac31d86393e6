#pragma once

// The diagnostic log: while an administrator has diagnostic capture switched on, every
// "KESTRUM_" diagnostic line (handed over by the standard-error tee) and one summary line
// per ended client session are appended, stamped with the local date and time, to a
// daily file in the data root's logs folder:
//
//   <logs>/diagnostic-YYYYMMDD.log     one entry per line, UTF-8:
//   entry     = timestamp SP text LF
//   timestamp = YYYY "-" MM "-" DD SP hh ":" mm ":" ss     (local time, zero-padded)
//
// Capture is on while the process-wide deadline (Unix seconds, 0 = off) lies in the
// future; it switches itself off when the deadline passes. Lines are queued by any
// thread and written by one thread, "kestrum-diagnostic-log", that owns the file, opens
// the file of a new day at the first line of that day and never reports its own
// failures (its reports would come back to it through the tee): a line that cannot be
// written is lost, and the next line tries again.
//
// In a process: `start_diagnostic_log` once, at serve start; `enqueue_diagnostic_line`
// and `record_connection_diagnostic` from anywhere; `flush_diagnostic_log` before the
// process ends, after the tee has stopped. Tests drive a `DiagnosticLog` of their own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "persistence/database/database.hpp"

namespace kestrum {

// ---- Capture deadline -------------------------------------------------------------

// The process-wide `DiagnosticCaptureDeadline`: Unix seconds until which capture is on,
// 0 for off. Set at start from the stored log output settings and by the log output
// settings route. A plain atomic word; read and written from any thread.
[[nodiscard]] std::uint64_t diagnostic_capture_deadline() noexcept;
void set_diagnostic_capture_deadline(std::uint64_t unix_seconds) noexcept;

// The capture rule: on when `deadline` is not 0 and `now` (0 when unknown) is below it.
[[nodiscard]] constexpr bool diagnostic_capture_on(std::uint64_t deadline,
                                                   std::optional<std::uint64_t> now) noexcept {
  return deadline != 0 && now.value_or(0) < deadline;
}

// ---- Texts ------------------------------------------------------------------------

// The timestamp of an entry for `unix_seconds` in the local time zone; none when the
// local offset of that instant cannot be obtained or the instant is not in
// 0 <= seconds < 253402300800 (before the year 10000).
[[nodiscard]] std::optional<std::string> format_local_timestamp(std::uint64_t unix_seconds);

// The same format in UTC; none when the instant is after 9999-12-31 23:59:59.
[[nodiscard]] std::optional<std::string> format_utc_log_timestamp(std::uint64_t unix_seconds);

// True only for "diagnostic-" + 8 ASCII digits + ".log" (23 bytes): the names of the
// files this log writes, which the log retention sweep may delete.
[[nodiscard]] bool is_diagnostic_log_file_name(std::string_view file_name) noexcept;

// One ended client session, for its summary line. Absent values are written as "-".
struct ConnectionDiagnostic {
  std::string_view user = "-"; // the caller passes "-" when there is no user name
  std::optional<std::string_view> ip;
  std::uint16_t peer_port = 0;
  std::optional<std::uint16_t> local_port;
  std::optional<std::uint64_t> connected_seconds;
  std::optional<std::uint16_t> last_received_message_type;
  std::optional<std::uint64_t> last_received_ago_ms;
  std::optional<std::uint16_t> last_sent_message_type;
  std::optional<std::uint64_t> last_sent_ago_ms;
  std::optional<std::uint64_t> last_sent_payload_bytes;
  std::optional<std::uint64_t> last_pong_ago_ms;
  // Both ports of the connection that replaced this one; written only when given.
  std::optional<std::uint16_t> new_peer_port;
  std::optional<std::uint16_t> new_local_port;
  std::string_view end;
};

// "KESTRUM_SESSION_END user=... ip=... peer_port=... local_port=... connected_seconds=...
// last_received_message_type=... last_received_ago_ms=... last_sent_message_type=...
// last_sent_ago_ms=... last_sent_payload_bytes=... last_pong_ago_ms=...
// [new_peer_port=... new_local_port=...] end=...", control characters in the texts
// escaped as diagnostic lines escape them, so a name can never split the log file's line.
[[nodiscard]] std::string format_connection_diagnostic(const ConnectionDiagnostic& session);

// ---- Writer -----------------------------------------------------------------------

// One queued line: the Unix seconds of the moment it was produced and its text without
// line end.
struct DiagnosticLogEntry {
  std::uint64_t unix_seconds = 0;
  std::string text;
};

// The writer's file: appends entries to the file of each entry's day in `folder`. Used by
// one thread only.
//
// For each entry: the timestamp is the local one, else (local offset unknown) the UTC
// one, else the seconds in decimal; the day key is the digits among the first 10 bytes
// of the timestamp. When no file is open or the day key changed, the open file is
// closed, the folder is created with its parents and "diagnostic-<day key>.log" is
// opened for appending (created when missing); when that fails, no file is open and the
// entry is lost. The entry is appended with one write; a failed write is ignored.
class DiagnosticLogFile {
public:
  explicit DiagnosticLogFile(std::filesystem::path folder);
  ~DiagnosticLogFile();
  DiagnosticLogFile(const DiagnosticLogFile&) = delete;
  DiagnosticLogFile& operator=(const DiagnosticLogFile&) = delete;

  void append(const DiagnosticLogEntry& entry);

private:
  void close_file() noexcept;

  std::filesystem::path folder_;
  std::string day_key_;
  int fd_ = -1;
};

// The queue and the thread "kestrum-diagnostic-log" that writes it to a DiagnosticLogFile.
//
// `send` never waits: it takes a short lock to append, and refuses the line when the
// queue already holds `capacity` lines (the disk has stalled) or the writer has ended.
// Destroying the log ends the queue: the writer writes what is queued, then ends, and
// the destructor waits for it. Thread-safe.
class DiagnosticLog {
public:
  static constexpr std::size_t kDefaultCapacity = 65536;

  // Starts the writer thread; the error is the operating system's when the thread cannot
  // be started.
  [[nodiscard]] static std::expected<std::unique_ptr<DiagnosticLog>, std::error_code>
  start(std::filesystem::path folder, std::size_t capacity = kDefaultCapacity);

  ~DiagnosticLog();
  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

  // Queues one line; false when it was refused.
  bool send(DiagnosticLogEntry entry);

  // Waits until every line queued before the call has been written (or lost), at most
  // `timeout`; true when it got there in time.
  bool flush(std::chrono::milliseconds timeout);

private:
  DiagnosticLog(std::filesystem::path folder, std::size_t capacity);
  void run();

  std::filesystem::path folder_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable arrived_; // writer waits for lines or the end
  std::condition_variable handled_; // flush waits for the writer
  std::deque<DiagnosticLogEntry> queue_;
  std::uint64_t sent_ = 0;          // lines accepted so far
  std::uint64_t handled_count_ = 0; // lines written or lost so far
  bool closing_ = false;
  bool ended_ = false;
  std::thread thread_;
};

// ---- The process's diagnostic log ---------------------------------------------------

// Starts the process's diagnostic log: (1) reads the stored log output settings and sets
// the capture deadline to their diagnostic expiry (0 when none); when they cannot be read
// prints "KESTRUM_DIAGNOSTIC_LOG_DEGRADED stage=load-settings error=<text>" and leaves the
// deadline as it was; (2) starts the writer for `logs_folder`; when its thread cannot be
// started prints "KESTRUM_DIAGNOSTIC_LOG_DEGRADED stage=start-writer error=<text>" and
// nothing is ever written in this process; (3) keeps the writer for the rest of the
// process (a second call keeps the first writer and drops the new one). Blocks on the
// database read; never fails towards the caller.
void start_diagnostic_log(const std::filesystem::path& logs_folder, const Database& db);

// True once the process's writer runs (the "diagnostic queue exists").
[[nodiscard]] bool diagnostic_log_started() noexcept;

// Queues a copy of `text` stamped with `now` when capture is on (see
// diagnostic_capture_on) and the writer runs; otherwise does nothing. With capture off
// it costs no allocation. A line the queue refuses is dropped silently.
void enqueue_diagnostic_line(std::optional<std::uint64_t> now, std::string_view text);

// Waits until the process's writer has written every line queued so far, at most
// `timeout`; true at once when no writer runs. Called before the process ends, after
// the standard-error tee has stopped (the tee feeds the queue).
bool flush_diagnostic_log(std::chrono::milliseconds timeout);

} // namespace kestrum
