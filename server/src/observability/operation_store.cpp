/*
 * Buffers published events in memory, inserts them into SQLite in batches and answers page
 * requests from the same table. open() prepares the database and hands the connection to a single
 * thread running run_operation_store, which handles appends and reads in queue order. A read
 * travels as a message carrying a promise: the thread flushes its batch, builds the page in
 * answer_read and fulfils the promise that read_operation_store waits on. SQLite errors come back
 * as std::expected values up to the thread loop, which reports them and stops. close() must
 * release its sender before joining, because the loop runs until the queue ends.
 */
#include "observability/operation_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "async/thread_name.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

namespace {

// SQLite integers are signed 64-bit while sequences are unsigned, so this is the upper bound for
// each value cast before binding.
constexpr std::uint64_t kLargestSigned = std::numeric_limits<std::int64_t>::max();

void store_degraded(std::string_view operation, std::string_view error) {
  DiagnosticLine("KESTRUM_OPERATION_STORE_DEGRADED")
      .field("operation", operation)
      .field("error", error)
      .emit();
}

// Writes the whole batch in one transaction and empties it only after the commit. On an error the
// vector keeps its events, and the caller in this file stops the thread instead of trying again.
// An empty batch returns before a transaction is opened, so a read with nothing pending costs no
// write.
std::expected<void, SqliteError> insert_operation_batch(Connection& connection,
                                                        std::vector<PublishedEvent>& batch) {
  if (batch.empty()) {
    return {};
  }
  auto transaction = Transaction::deferred(connection);
  if (!transaction) {
    return std::unexpected(transaction.error());
  }
  auto insert = connection.prepare(
      "INSERT INTO operation_events (sequence, category, event) VALUES (?1, ?2, ?3)");
  if (!insert) {
    return std::unexpected(insert.error());
  }
  for (const PublishedEvent& event : batch) {
    // The cast below would turn a larger sequence into a negative key. One such event fails the
    // whole batch, including rows already inserted in this transaction, since the commit is not
    // reached.
    if (event.sequence > kLargestSigned) {
      return std::unexpected(SqliteError::from_sqlite(SQLITE_TOOBIG, "sequence out of range"));
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before the binding on each pass.
    insert->reset();
    // The event's text stays in the batch until the statement is done with it.
    auto bound =
        insert->bind_all(static_cast<std::int64_t>(event.sequence),
                         operation_category_name(event.category), TextInPlace{*event.text});
    if (!bound) {
      return std::unexpected(bound.error());
    }
    if (auto ran = insert->run(); !ran) {
      return std::unexpected(ran.error());
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(committed.error());
  }
  batch.clear();
  return {};
}

// Builds one page in two queries: the highest stored sequence first, then the rows between two
// exclusive bounds. The early returns below still carry instance_id and newest_sequence, so a
// caller learns the state of the store even without events.
std::expected<OperationStorePage, SqliteError>
answer_read(Connection& connection, std::uint64_t instance_id, const OperationStoreRead& read) {
  OperationStorePage page;
  page.instance_id = instance_id;
  auto newest = connection.prepare("SELECT MAX(sequence) FROM operation_events");
  if (!newest) {
    return std::unexpected(newest.error());
  }
  if (auto stepped = newest->step_row(); !stepped) {
    return std::unexpected(stepped.error());
  }
  // MAX over an empty table yields one row holding NULL, so step_row succeeds and the missing
  // value leaves newest_sequence unset.
  auto max_sequence = newest->read_optional_int64(0);
  if (!max_sequence) {
    return std::unexpected(max_sequence.error());
  }
  if (*max_sequence) {
    page.newest_sequence = static_cast<std::uint64_t>(std::max<std::int64_t>(**max_sequence, 0));
  }
  const std::uint64_t cursor = std::min(read.cursor.sequence, kLargestSigned);
  const bool this_run = read.cursor.instance_id == instance_id;
  std::uint64_t after = 0;
  std::uint64_t before = kLargestSigned;
  switch (read.range) {
  case OperationStoreRead::Range::Newest:
    break;
  case OperationStoreRead::Range::OlderThan:
    // Sequences are compared only within one run. A cursor from another run has nothing older
    // here, so the page comes back without events.
    if (!this_run) {
      return page;
    }
    before = cursor;
    break;
  case OperationStoreRead::Range::NewerThan:
    // A cursor from another run, or one beyond the newest stored sequence, is dropped and the read
    // starts from the beginning. With newest 10, cursor 7 gives rows 8 to 10, while cursor 12
    // leaves `after` at 0.
    if (this_run && page.newest_sequence && cursor <= *page.newest_sequence) {
      after = cursor;
    }
    break;
  }
  if (read.categories.empty() || read.limit == 0) {
    return page;
  }
  std::string sql = "SELECT sequence, event FROM operation_events WHERE sequence > ? AND "
                    "sequence < ? AND category IN (";
  // Only placeholders are appended and the names are bound later, so the SQL text depends on the
  // number of categories alone. Two categories give "IN (?,?)".
  for (std::size_t i = 0; i < read.categories.size(); ++i) {
    sql.append(i == 0 ? "?" : ",?");
  }
  sql.append(") ORDER BY sequence DESC LIMIT ?");
  auto select = connection.prepare(sql);
  if (!select) {
    return std::unexpected(select.error());
  }
  // Parameters are numbered from 1 in the order of the question marks: the two bounds, the
  // categories, then the limit. With two categories the limit is parameter 5.
  int index = 1;
  if (auto b = select->bind_int64(index++, static_cast<std::int64_t>(after)); !b) {
    return std::unexpected(b.error());
  }
  if (auto b = select->bind_int64(index++, static_cast<std::int64_t>(before)); !b) {
    return std::unexpected(b.error());
  }
  for (const OperationCategory category : read.categories) {
    if (auto b = select->bind_text(index++, operation_category_name(category)); !b) {
      return std::unexpected(b.error());
    }
  }
  // One row more than asked for is fetched to find out whether others remain. The comparison keeps
  // the addition from passing the signed range or wrapping to 0.
  const std::uint64_t fetch = read.limit >= kLargestSigned ? kLargestSigned : read.limit + 1;
  if (auto b = select->bind_int64(index, static_cast<std::int64_t>(fetch)); !b) {
    return std::unexpected(b.error());
  }
  while (true) {
    auto row = select->step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      break;
    }
    // This is the extra row: it sets the flag and is not returned. With limit 2 and rows 9, 8, 7,
    // the page keeps 9 and 8, and 7 proves that more exist.
    if (page.events.size() == read.limit) {
      page.more_available = true;
      break;
    }
    auto sequence = select->read_int64(0);
    auto text = select->read_text(1);
    if (!sequence || !text) {
      return std::unexpected(!sequence ? sequence.error() : text.error());
    }
    page.events.emplace_back(static_cast<std::uint64_t>(*sequence), std::move(*text));
  }
  // Descending order makes LIMIT keep the newest rows of the range, for NewerThan as well; the
  // reversal then gives the ascending order the page promises.
  std::ranges::reverse(page.events);
  return page;
}

// Thread body. It returns when the queue ends or at the first SQLite error, and its by-value
// parameters are destroyed with it, so the connection and the receiving end do not outlive the
// loop.
void run_operation_store(Connection connection, std::uint64_t instance_id, std::size_t batch_size,
                         OperationQueueReceiver<OperationStoreMessage> receiver) {
  set_current_thread_name("kst-oplog-store");
  std::vector<PublishedEvent> batch;
  // Appends wake the thread only once they fill a batch; a read wakes it at once.
  while (std::optional<OperationStoreMessage> message =
             receiver.receive_gathering(batch_size - batch.size())) {
    if (auto* event = std::get_if<PublishedEvent>(&message->body)) {
      batch.push_back(std::move(*event));
      // A full batch is written at once, so on the next pass batch_size - batch.size() is at least
      // 1. With a size of 4 and 3 events pending, one more append completes the batch.
      if (batch.size() >= batch_size) {
        if (auto written = insert_operation_batch(connection, batch); !written) {
          store_degraded("write", error_text(written.error()));
          return;
        }
      }
      continue;
    }
    auto& request = std::get<OperationStoreMessage::ReadRequest>(message->body);
    // Pending events must be stored before the query runs, or the page would miss appends queued
    // ahead of it. Returning on failure drops the request with its promise unset, which ends the
    // reader's wait.
    if (auto written = insert_operation_batch(connection, batch); !written) {
      store_degraded("write", error_text(written.error()));
      return;
    }
    auto page = answer_read(connection, instance_id, request.read);
    if (!page) {
      store_degraded("write", error_text(page.error()));
      return;
    }
    request.reply->set_value(std::move(*page));
  }
  // The queue has ended, so no later message can flush a partly filled batch; it is written here.
  if (auto written = insert_operation_batch(connection, batch); !written) {
    store_degraded("write", error_text(written.error()));
  }
}

} // namespace

std::optional<OperationStore> OperationStore::open(const std::filesystem::path& directory,
                                                   std::uint64_t instance_id,
                                                   std::size_t batch_size) {
  // NOMUTEX turns off SQLite's own locking of the connection. That holds because one thread at a
  // time uses it: this one for the schema, then the store thread after the move.
  auto connection = Connection::open(directory / kOperationsDatabaseName,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                         SQLITE_OPEN_NOMUTEX);
  if (!connection) {
    store_degraded("open", error_text(connection.error()));
    return std::nullopt;
  }
  // INTEGER PRIMARY KEY makes the sequence the row id, so range, order and MAX use the table's own
  // tree. A repeated sequence violates the key and fails its batch.
  if (auto schema = connection->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=OFF;"
                                     "CREATE TABLE operation_events (sequence INTEGER PRIMARY "
                                     "KEY, category TEXT NOT NULL, event TEXT NOT NULL);");
      !schema) {
    store_degraded("open", error_text(schema.error()));
    return std::nullopt;
  }
  auto [sender, receiver] = make_operation_queue<OperationStoreMessage>(0);
  // Shared with the thread rather than kept as a plain member, because the OperationStore can be
  // moved while the thread still refers to the flag.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    // A batch size of 0 is raised to 1, which writes each append by itself. The lambda is mutable
    // so that it can move the connection and the receiver out of its captures.
    thread = std::thread([connection = std::move(*connection), instance_id,
                          batch = std::max<std::size_t>(batch_size, 1),
                          receiver = std::move(receiver), failed]() mutable {
      // An exception leaving a thread function would terminate the process, so it is turned into
      // the flag that close() returns. SQLite errors return normally and leave the flag false.
      try {
        run_operation_store(std::move(connection), instance_id, batch, std::move(receiver));
      } catch (...) {
        failed->store(true);
      }
    });
  } catch (const std::system_error& error) {
    store_degraded("thread", error.code().message());
    return std::nullopt;
  }
  return OperationStore(std::move(sender), std::move(thread), std::move(failed));
}

OperationStore::OperationStore(OperationQueueSender<OperationStoreMessage> sender,
                               std::thread thread, std::shared_ptr<std::atomic<bool>> failed)
    : sender_(std::move(sender)), thread_(std::move(thread)), failed_(std::move(failed)) {}

OperationStore::~OperationStore() { (void)close(); }

// Joining before the reset would wait forever, as the store's own sender keeps the queue open.
// Other copies do the same until they are dropped. A second call, or one on a moved-from store,
// finds no joinable thread and returns false without touching failed_.
bool OperationStore::close() {
  sender_.reset();
  if (!thread_.joinable()) {
    return false;
  }
  thread_.join();
  return failed_->load();
}

std::optional<OperationStorePage>
read_operation_store(const OperationQueueSender<OperationStoreMessage>& sender,
                     OperationStoreRead read) {
  auto reply = std::make_shared<std::promise<OperationStorePage>>();
  std::future<OperationStorePage> answer = reply->get_future();
  OperationQueueSender<OperationStoreMessage> own = sender;
  OperationStoreMessage message{OperationStoreMessage::ReadRequest{std::move(read), std::move(reply)}};
  if (own.try_send(message) != QueueSend::Accepted) {
    return std::nullopt;
  }
  // The private copy is dropped before the wait, so a blocked reader does not hold the queue open
  // through it.
  own.reset();
  // The thread only ever sets a value. If it drops the request instead, the promise is destroyed
  // unset and get() throws the future_error that becomes an empty result.
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

} // namespace kestrum
