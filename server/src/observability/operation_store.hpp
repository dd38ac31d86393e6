#pragma once

// The operation store: the events of this run in "operations.sqlite", a throw-away
// SQLite database in the run's temporary directory, so the administration views can
// page through them by sequence and category. The durable record is the JSON-lines
// file; this database starts empty at every start (a leftover table makes the open
// fail) and runs with WAL and synchronous writes off.
//
// One thread ("kst-oplog-store") owns the connection and takes appends and reads from
// one unbounded queue: producers never wait, appends are written in transactions of up
// to `batch_size` events, and a read writes the pending batch first, so it sees every
// event sent before it. Any SQLite error inside the thread writes
// "KESTRUM_OPERATION_STORE_DEGRADED operation=write error=<text>" and ends the thread; a
// read then waiting gets no reply, and the sending side learns that the store is gone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "observability/operation_event.hpp"
#include "observability/operation_queue.hpp"

namespace kestrum {

inline constexpr std::string_view kOperationsDatabaseName = "operations.sqlite";

// Where a store read starts: (instance_id, sequence) of an event the reader saw.
struct OperationCursor {
  std::uint64_t instance_id = 0;
  std::uint64_t sequence = 0;
};

struct OperationStoreRead {
  enum class Range : std::uint8_t { Newest, OlderThan, NewerThan };
  Range range = Range::Newest;
  OperationCursor cursor; // OlderThan, NewerThan
  std::vector<OperationCategory> categories;
  std::uint64_t limit = 0;
};

struct OperationStorePage {
  std::uint64_t instance_id = 0;
  std::optional<std::uint64_t> newest_sequence; // none: nothing stored yet
  std::vector<std::pair<std::uint64_t, std::string>> events; // ascending sequence
  bool more_available = false;

  friend bool operator==(const OperationStorePage&, const OperationStorePage&) = default;
};

struct OperationStoreMessage {
  struct ReadRequest {
    OperationStoreRead read;
    std::shared_ptr<std::promise<OperationStorePage>> reply;
  };
  std::variant<PublishedEvent, ReadRequest> body;
};

class OperationStore {
public:
  // Opens "operations.sqlite" in `directory` and starts the thread; none after writing
  // "KESTRUM_OPERATION_STORE_DEGRADED operation=open|thread error=<text>".
  [[nodiscard]] static std::optional<OperationStore>
  open(const std::filesystem::path& directory, std::uint64_t instance_id, std::size_t batch_size);

  OperationStore(OperationStore&&) noexcept = default;
  OperationStore& operator=(OperationStore&&) noexcept = default;
  ~OperationStore();

  // A sending end of the store's queue (copy it to send without a lock).
  [[nodiscard]] const OperationQueueSender<OperationStoreMessage>& sender() const { return sender_; }

  // Drops this sending end and waits for the thread, which writes what is pending once
  // every sender is gone. True when the thread ended by an exception.
  bool close();

private:
  OperationStore(OperationQueueSender<OperationStoreMessage> sender, std::thread thread,
                 std::shared_ptr<std::atomic<bool>> failed);

  OperationQueueSender<OperationStoreMessage> sender_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> failed_;
};

// Sends `read` through `sender` and waits for the page; none when the store is gone or
// ended without answering. Blocks: run it on the blocking-work pool.
[[nodiscard]] std::optional<OperationStorePage>
read_operation_store(const OperationQueueSender<OperationStoreMessage>& sender,
                     OperationStoreRead read);

} // namespace kestrum
