#pragma once

// The file sink of the operation log: one thread ("kst-oplog-file") appends every event
// as one JSON line to "operations.jsonl" in the log directory.
//
// Durability: the lines reach the file in the order of the events, whole; after a first
// event the thread waits up to 5 ms for the events that follow (or until half the queue
// is filled) and writes their lines together with one write(2), however long (one a
// file when the date changes among them), so neither the recording threads nor the
// kernel are asked once a line. A crash loses at most what is still queued; closing
// writes everything offered before it. At start a non-empty file whose last byte is not
// a line feed gets one first, so a record torn by a crash never merges with the next.
//
// Days: the file holds the events of one UTC date. When an event of another date
// arrives, "operations.jsonl" becomes "operations-YYYY-MM-DD.jsonl" (the date of the
// events it holds) and a new "operations.jsonl" is started. A day file that already
// exists (the clock was set back and came forward again) is appended to, never
// replaced. An empty file at start takes the date of its first event; a non-empty one
// the UTC date of its last write. Only event times matter: rotation happens when an
// event arrives, and a day without events leaves no file.
//
// Failures are counted in the shared health (`unhealthy` set, `io_failures` + 1 an event)
// and the event concerned is lost (a failed write loses the lines it had not written);
// nothing is retried. A rename that fails leaves the file
// growing across the date change; a reopen that fails loses every event until a later
// rotation opens the file again.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "observability/operation_event.hpp"
#include "observability/operation_queue.hpp"

namespace kestrum {

inline constexpr std::string_view kOperationsFileName = "operations.jsonl";

// Shared between the writer thread and the readers of the log's health.
struct OperationFileHealth {
  std::atomic<bool> unhealthy{false};            // set once, never cleared
  std::atomic<std::uint64_t> io_failures{0};     // failed writes, renames, missing file
  std::atomic<std::uint64_t> written_events{0};  // lines that reached the file
  std::atomic<std::uint64_t> dropped_events{0};  // refused by a full or closed queue
};

// "operations-YYYY-MM-DD.jsonl" for the date "YYYY-MM-DD".
[[nodiscard]] std::string operations_day_file_name(std::string_view date);

class OperationFileWriter {
public:
  struct StartError {
    enum class Kind : std::uint8_t { Thread, Stopped, File };
    Kind kind = Kind::Stopped;
    std::error_code io; // Thread, File
  };

  // Starts the thread over "operations.jsonl" in `directory` (which exists) with a
  // queue of `capacity` events, and waits until it has opened the file.
  [[nodiscard]] static std::expected<std::unique_ptr<OperationFileWriter>, StartError>
  start(const std::filesystem::path& directory, std::size_t capacity,
        std::shared_ptr<OperationFileHealth> health);

  OperationFileWriter(const OperationFileWriter&) = delete;
  OperationFileWriter& operator=(const OperationFileWriter&) = delete;
  // Closes the queue and waits for the thread to write what is queued.
  ~OperationFileWriter();

  // Offers an event without waiting; Full or Closed count it as dropped and set
  // `unhealthy`. Not concurrently with detach() or close().
  QueueSend offer(PublishedEvent event);

  // Ends the queue and waits for the thread; later offers answer Closed. A thread that
  // ended by an exception sets `unhealthy` and counts one failure. Idempotent. The two
  // halves exist for owners that must not race offer() against the end of the queue:
  // they detach under their own lock and join outside it.
  void close();
  void detach() noexcept;
  void join();

private:
  OperationFileWriter(OperationQueueSender<PublishedEvent> sender, std::thread thread,
                      std::shared_ptr<OperationFileHealth> health,
                      std::shared_ptr<std::atomic<bool>> thread_failed);

  OperationQueueSender<PublishedEvent> sender_;
  std::thread thread_;
  std::shared_ptr<OperationFileHealth> health_;
  std::shared_ptr<std::atomic<bool>> thread_failed_;
};

} // namespace kestrum
