/*
 * Turns each event into one numbered JSON line and hands it, under a single lock, to the
 * operations store, the file writer and the live feed. Stamping, building and redaction happen
 * before that lock is taken, and every recording path ends in publish_line. Copies of the handle
 * share one state object, whose destructor closes the store before the file. An exception during
 * the hand-off latches a broken flag, and records are refused from then on. Closing and store
 * queries hold the lock only to detach or copy a queue end, and do their waiting after releasing
 * it.
 */
#include "observability/operation_log.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "core/utc_millis.hpp"
#include "observability/operation_log_text.hpp"
#include "observability/redaction.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "protocol/users/user_mode.hpp"

namespace kestrum {

struct OperationLogState {
  OperationLogState(std::uint64_t instance, std::size_t capacity, std::size_t feed_capacity,
                    std::shared_ptr<OperationFileHealth> file_health,
                    std::unique_ptr<OperationFileWriter> writer)
      : instance_id(instance), queue_capacity(capacity), health(std::move(file_health)),
        file_writer(std::move(writer)), live_feed(feed_capacity) {}
  OperationLogState(const OperationLogState&) = delete;
  OperationLogState& operator=(const OperationLogState&) = delete;

  // The store first, so that it holds every event the file got; then the file writer
  // drains its queue.
  ~OperationLogState() {
    close_store();
    close_file();
  }

  // Detaches under the lock so that no recorder is inside offer at that moment, and joins without
  // it so that recorders are not held up while the queue drains. The destructor repeats this after
  // a shut_down, so detach and join have to tolerate a second call.
  void close_file() {
    {
      const std::lock_guard lock(inner);
      file_writer->detach();
    }
    file_writer->join();
  }

  void close_store() {
    {
      // The log's own sender goes first, so that no new event can be queued once the store is
      // being closed.
      const std::lock_guard lock(inner);
      store_queue.reset();
    }
    // The store is moved out under its own mutex and closed with no lock held. A second caller
    // finds an empty optional and returns, even if the first is still waiting in close. The two
    // mutexes are never held together.
    std::optional<OperationStore> closing;
    {
      const std::lock_guard lock(store_mutex);
      closing.swap(store);
    }
    if (closing && closing->close()) {
      DiagnosticLine("KESTRUM_OPERATION_STORE_DEGRADED")
          .field("operation", "close")
          .field("error", "worker-panicked")
          .emit();
    }
  }

  // Latches: nothing resets the flag, so one failure marks the log unhealthy for the rest of the
  // run. It touches only atomics, which lets health read both values without the lock.
  void fail() {
    operation_unhealthy.store(true);
    operation_failures.fetch_add(1);
  }

  const std::uint64_t instance_id;
  const std::size_t queue_capacity;
  // Shared with the file writer, which updates these figures while receipts and health read them.
  std::shared_ptr<OperationFileHealth> health;
  std::unique_ptr<OperationFileWriter> file_writer;
  BroadcastChannel<PublishedEvent> live_feed;

  std::mutex inner; // orders sequences and the hand-offs
  // Guarded by `inner` and never set back to false.
  bool inner_broken = false;
  // Guarded by `inner`. Empty means that events skip the store and query_store answers code 2,
  // which can be so while `store` below still holds an open one.
  std::optional<OperationQueueSender<OperationStoreMessage>> store_queue;
  // The number the next event will get, guarded by `inner`.
  std::uint64_t next_sequence = 1;

  std::mutex store_mutex;
  std::optional<OperationStore> store;

  std::atomic<std::uint64_t> operation_failures{0};
  std::atomic<bool> operation_unhealthy{false};
};

namespace {

std::uint64_t draw_instance_id() {
  if (const std::optional<std::string> uuid = random_uuid_v4()) {
    std::uint64_t value = 0;
    std::memcpy(&value, uuid->data() + 8, sizeof value);
    return value;
  }
  std::random_device device;
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. A high
  // half of 1 and a low half of 2 give 4294967298.
  return (static_cast<std::uint64_t>(device()) << 32) | device();
}

std::error_code current_error(const std::filesystem::filesystem_error& error) {
  return error.code();
}

OperationLogStartError start_error(OperationLogStartError::Kind kind, std::error_code io = {}) {
  OperationLogStartError error;
  error.kind = kind;
  error.io = io;
  return error;
}

} // namespace

std::string_view error_text(OperationLogError error) noexcept {
  return error == OperationLogError::LockBroken ? "operation log lock is broken"
                                                : "operation log sequence is exhausted";
}

std::expected<OperationLog, OperationLogStartError> OperationLog::start(StartOptions options) {
  using Kind = OperationLogStartError::Kind;
  std::filesystem::path directory;
  try {
    // Creation comes first because canonical throws for a path that does not exist. The resolved
    // absolute path keeps the writer independent of later changes of the working directory.
    std::filesystem::create_directories(options.log_directory);
    directory = std::filesystem::canonical(options.log_directory);
  } catch (const std::filesystem::filesystem_error& error) {
    return std::unexpected(start_error(Kind::Directory, current_error(error)));
  }
  // Brings the request into 1 to 10000: 0 becomes 1, 500 stays 500 and 20000 becomes 10000. The
  // file, store and audit queues are all started with this value.
  const std::size_t capacity =
      std::min<std::size_t>(options.queue_capacity == 0 ? 1 : options.queue_capacity,
                            kOperationQueueLimit);
  auto health = std::make_shared<OperationFileHealth>();
  auto writer = OperationFileWriter::start(directory, capacity, health);
  if (!writer) {
    switch (writer.error().kind) {
    case OperationFileWriter::StartError::Kind::Thread:
      return std::unexpected(start_error(Kind::WriterThread, writer.error().io));
    case OperationFileWriter::StartError::Kind::Stopped:
      return std::unexpected(start_error(Kind::WriterStopped));
    case OperationFileWriter::StartError::Kind::File:
      // Leaves the switch for the shared return below, which passes on the I/O error of the file.
      break;
    }
    return std::unexpected(start_error(Kind::File, writer.error().io));
  }
  const std::uint64_t instance = draw_instance_id();
  // bit_ceil rounds the feed up to a power of two: 10000 gives 16384, while 4096 stays 4096. From
  // here on the state owns the writer, so an early return also closes the file.
  auto state = std::make_shared<OperationLogState>(instance, capacity, std::bit_ceil(capacity),
                                                   health, std::move(*writer));
  if (options.store_directory) {
    if (auto store = OperationStore::open(*options.store_directory, instance, capacity)) {
      // The sender is taken before the store is moved from. No lock is needed, as no other thread
      // can reach this state yet.
      state->store_queue.emplace(store->sender());
      state->store.emplace(std::move(*store));
    }
  }
  auto audit = AuditWriter::start(options.database, capacity);
  if (!audit) {
    OperationLogStartError error = start_error(Kind::AuditWriter);
    error.audit_writer = audit.error();
    // Dropping `state`, its only owner here, runs the destructor, which closes the store and joins
    // the file writer before start returns.
    return std::unexpected(error);
  }
  return OperationLog(std::move(state), std::move(*audit), std::make_shared<WallopCounters>());
}

// Success means that the event was sequenced, not that it reached the file: the receipt, which
// would tell of a drop, is discarded. The logic_error throws happen before the lock is taken, so
// they do not break the log for others.
std::expected<void, OperationLogError> OperationLog::record(OperationEventKind kind) const {
  const auto now = std::chrono::system_clock::now();
  std::optional<std::string> stamp = format_utc_millis(unix_millis_of(now));
  if (!stamp) {
    throw std::logic_error("current system time is representable");
  }
  // Kinds that yield their fields as finished JSON text skip the redaction step and go straight to
  // publish_line with that text. The others are built as a value tree and redacted below.
  if (std::optional<WrittenOperationEvent> written = build_written_operation_event(kind)) {
    written->event.timestamp_utc = std::move(*stamp);
    auto receipt = publish_line(written->event, &written->fields_json, now, 0);
    if (!receipt) {
      return std::unexpected(receipt.error());
    }
    return {};
  }
  OperationEvent event = build_operation_event(std::move(kind));
  event.timestamp_utc = std::move(*stamp);
  std::optional<JsonValue> fields = redact_event_fields(std::move(event.fields));
  if (!fields) {
    throw std::logic_error("fixed runtime operation fields are redacted");
  }
  event.fields = std::move(*fields);
  auto receipt = publish(std::move(event), now, 0);
  if (!receipt) {
    return std::unexpected(receipt.error());
  }
  return {};
}

bool OperationLog::record_audit(std::string_view actor, AuditAction action,
                                std::string_view target, AuditOutcome outcome,
                                std::optional<bool> state) const {
  if (record(AuditRecorded{std::string(actor), action, std::string(target), outcome, state})) {
    return true;
  }
  DiagnosticLine("KESTRUM_OPERATION_LOG_DEGRADED")
      .field("event", "audit.recorded")
      .field("action", audit_action_name(action))
      .emit();
  return false;
}

void OperationLog::record_admin_action(std::string_view actor,
                                       std::optional<std::uint64_t> mode_bit, std::string notice,
                                       std::optional<JsonValue> display) const {
  std::optional<std::string> mode;
  // The name is looked up before anything is recorded, so an unknown bit leaves no event and uses
  // up no sequence number.
  if (mode_bit) {
    const auto entry = protocol::user_mode_entry_for_bit(*mode_bit);
    if (!entry) {
      DiagnosticLine("KESTRUM_OPERATION_LOG_DEGRADED")
          .field("event", "admin.action")
          .field("reason", "unknown-user-mode")
          .emit();
      return;
    }
    mode.emplace(entry->name);
  }
  if (!record(AdminAction{std::string(actor), std::move(notice), std::move(mode),
                          std::move(display)})) {
    DiagnosticLine("KESTRUM_OPERATION_LOG_DEGRADED").field("event", "admin.action").emit();
  }
}

OperationEventRecorder operation_event_recorder(OperationLog log) {
  // The closure owns a copy of the handle, so the log's state lives at least as long as the
  // recorder. The error kind is reduced to false.
  return [log = std::move(log)](OperationEventKind kind) {
    return log.record(std::move(kind)).has_value();
  };
}

std::expected<PublishReceipt, OperationLogError>
OperationLog::publish(OperationEvent event, std::chrono::system_clock::time_point time,
                      std::uint8_t audit_outcome) const {
  return publish_line(event, nullptr, time, audit_outcome);
}

std::expected<PublishReceipt, OperationLogError>
OperationLog::publish_line(const OperationEvent& event, const std::string* fields_json,
                           std::chrono::system_clock::time_point time,
                           std::uint8_t audit_outcome) const {
  OperationLogState& state = *state_;
  // Declared outside the try block, so the lock is still held in the catch handler when it sets
  // the broken flag.
  std::unique_lock lock(state.inner);
  if (state.inner_broken) {
    state.fail();
    return std::unexpected(OperationLogError::LockBroken);
  }
  // The largest 64-bit value is never handed out; it marks the end, so the counter cannot wrap to
  // 0 and repeat numbers.
  if (state.next_sequence == std::numeric_limits<std::uint64_t>::max()) {
    state.fail();
    return std::unexpected(OperationLogError::SequenceExhausted);
  }
  // Anything thrown from here on leaves the sinks in an unknown order: the lock counts
  // as broken for every later recorder.
  try {
    // The number is spent even if a later step throws. The first event takes 1 and leaves 2 for
    // the next.
    const std::uint64_t sequence = state.next_sequence++;
    PublishedEvent published{
        std::make_shared<const std::string>(
            fields_json != nullptr
                ? operation_event_json(event, *fields_json, state.instance_id, sequence)
                : operation_event_json(event, state.instance_id, sequence)),
        state.instance_id, sequence, time, event.category};
    if (state.store_queue) {
      // Built from a copy, because `published` is still needed for the file and the feed.
      OperationStoreMessage message{published};
      if (state.store_queue->try_send(message, QueueWake::WhenGathered) != QueueSend::Accepted) {
        // A single refusal ends storing for the rest of the run, so the store holds an unbroken
        // run of events up to that point and no gaps. The file and the feed carry on.
        state.store_queue.reset();
      }
    }
    PublishReceipt receipt;
    receipt.instance_id = state.instance_id;
    receipt.sequence = sequence;
    receipt.audit_outcome = audit_outcome;
    // A full or closed file queue counts itself in the health figures read below.
    (void)state.file_writer->offer(published);
    // Read after the offer, so a drop of this very event already shows in the receipt. Write
    // failures come from the writer's thread and may show only in a later receipt.
    receipt.file_unhealthy = state.health->unhealthy.load();
    receipt.file_enqueue_dropped_events = state.health->dropped_events.load();
    receipt.file_worker_io_failures = state.health->io_failures.load();
    // The last use of `published`, so it can be moved; with nobody subscribed the step is skipped.
    if (state.live_feed.subscriber_count() > 0) {
      state.live_feed.publish(std::move(published));
    }
    return receipt;
  } catch (...) {
    state.inner_broken = true;
    state.fail();
    return std::unexpected(OperationLogError::LockBroken);
  }
}

BroadcastSubscriber<PublishedEvent>
OperationLog::subscribe(boost::asio::any_io_executor executor) const {
  return state_->live_feed.subscribe(std::move(executor));
}

BroadcastSubscriber<PublishedEvent> OperationLog::subscribe_with(std::shared_ptr<WakeBell> bell) const {
  return state_->live_feed.subscribe_with(std::move(bell));
}

std::expected<OperationStorePage, OperationStoreUnavailable>
OperationLog::query_store(OperationStoreRead read) const {
  std::optional<OperationQueueSender<OperationStoreMessage>> sender;
  {
    const std::lock_guard lock(state_->inner);
    if (state_->inner_broken) {
      // A query refused because of a broken lock counts as an operation failure too, unlike one
      // that finds no store.
      state_->fail();
      return std::unexpected(OperationStoreUnavailable{0});
    }
    if (!state_->store_queue) {
      return std::unexpected(OperationStoreUnavailable{2});
    }
    // A copy of the sender lets the read wait for its page without holding up recorders, and it
    // stays valid if the log drops its own sender meanwhile.
    sender.emplace(*state_->store_queue);
  }
  auto page = read_operation_store(*sender, std::move(read));
  if (!page) {
    return std::unexpected(OperationStoreUnavailable{2});
  }
  return std::move(*page);
}

void OperationLog::close_store() const { state_->close_store(); }

void OperationLog::shut_down() const {
  state_->close_store();
  state_->close_file();
}

OperationLogHealth OperationLog::health() const {
  // The values are positional and mostly of one type, so their order must follow
  // OperationLogHealth; a swap would still compile. Each is loaded separately, so an event
  // recorded meanwhile may show in one figure and not in another.
  return {state_->health->unhealthy.load(),          state_->health->dropped_events.load(),
          state_->health->io_failures.load(),        state_->health->written_events.load(),
          state_->operation_unhealthy.load(),        state_->operation_failures.load()};
}

std::uint64_t OperationLog::instance_id() const noexcept { return state_->instance_id; }

std::size_t OperationLog::queue_capacity() const noexcept { return state_->queue_capacity; }

std::size_t OperationLog::live_feed_capacity() const noexcept {
  return state_->live_feed.capacity();
}

bool OperationLog::inner_lock_broken() const {
  const std::lock_guard lock(state_->inner);
  return state_->inner_broken;
}

} // namespace kestrum
