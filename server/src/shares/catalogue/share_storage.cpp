/*
 * Opens the catalogue's database, creating or checking it first, and hands out its connections:
 * readers from a pool of idle ones where possible, writers opened anew for each call. A failure
 * recorded in the shared health makes later requests for either fail before a connection is handed
 * out. A dropped reader goes back to the pool or is closed; close() empties the pool, then waits
 * for the connections still out.
 */
#include "shares/catalogue/share_storage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrum {

// Held by shared_ptr from each reader lent out too, so a reader can still return its connection
// after the ShareStorage object is gone.
struct ShareStorage::State {
  std::filesystem::path path;
  const ShareSchemaDescriptor* schema = nullptr;
  std::shared_ptr<ShareStorageHealth> health = std::make_shared<ShareStorageHealth>();
  std::shared_ptr<ShareConnectionTracker> tracker = std::make_shared<ShareConnectionTracker>();
  // Lock order: the pool before the tracker.
  std::mutex pool_mutex;
  std::vector<ShareConnection> idle; // the most recently returned last
};

namespace {

using Class = ShareStorageFailureClass;

// Repeats the recorded failure's class under a step of its own and does not record it again, so
// the health keeps the first cause.
std::expected<void, ShareError> ensure_healthy(const ShareStorage::State& state) {
  if (const auto failure = state.health->failure()) {
    return std::unexpected(
        ShareError(share_check_failure("ensure-share-storage-healthy", *failure)));
  }
  return {};
}

std::expected<ShareConnection, ShareError> open_writer(const ShareStorage::State& state) {
  if (auto healthy = ensure_healthy(state); !healthy) {
    return std::unexpected(healthy.error());
  }
  auto connection =
      open_share_connection(state.path, ShareConnectionRole::Writer, state.tracker, *state.health);
  if (!connection) {
    return std::unexpected(connection.error());
  }
  if (auto configured = configure_share_pragmas(*connection, *state.health); !configured) {
    return std::unexpected(configured.error());
  }
  if (auto verified = verify_share_schema(*connection, *state.schema, *state.health); !verified) {
    return std::unexpected(verified.error());
  }
  return std::move(*connection);
}

// A new database file, created exclusively and closed at once: SQLite opens it without
// the create flag, so the file must exist first.
std::expected<void, ShareError> create_database_file(const std::filesystem::path& path,
                                                     ShareStorageHealth& health) {
  // O_EXCL makes this fail if anything, even a dangling link, has taken the name since the caller
  // found it missing; mode 0600 gives access to the file's owner alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(
        ShareError(health.fail(share_check_failure("create-database", Class::Io))));
  }
  ::close(fd);
  return {};
}

std::expected<void, ShareError> set_up_new_database(const ShareStorage::State& state) {
  if (auto created = create_database_file(state.path, *state.health); !created) {
    return created;
  }
  auto connection =
      open_share_connection(state.path, ShareConnectionRole::Writer, state.tracker, *state.health);
  if (!connection) {
    return std::unexpected(connection.error());
  }
  ShareStorageHealth& health = *state.health;
  // Before the journal mode: switching to WAL writes the first page, which fixes its size.
  if (auto step = configure_new_share_pages(*connection, health); !step) {
    return std::unexpected(step.error());
  }
  if (auto step = configure_share_pragmas(*connection, health); !step) {
    return std::unexpected(step.error());
  }
  if (auto step = create_share_schema(*connection, *state.schema, health); !step) {
    return std::unexpected(step.error());
  }
  if (auto step = verify_share_schema(*connection, *state.schema, health); !step) {
    return std::unexpected(step.error());
  }
  if (auto step = run_share_quick_check(*connection, health); !step) {
    return std::unexpected(step.error());
  }
  return {};
}

std::expected<void, ShareError> check_existing_database(const ShareStorage::State& state) {
  ShareStorageHealth& health = *state.health;
  {
    // The file is checked through a reader first, and the block ends before the writer is opened,
    // so the two connections do not overlap here.
    auto reader =
        open_share_connection(state.path, ShareConnectionRole::Reader, state.tracker, health);
    if (!reader) {
      return std::unexpected(reader.error());
    }
    if (auto step = configure_share_pragmas(*reader, health); !step) {
      return std::unexpected(step.error());
    }
    if (auto step = verify_share_schema(*reader, *state.schema, health); !step) {
      return std::unexpected(step.error());
    }
    if (auto step = run_share_quick_check(*reader, health); !step) {
      return std::unexpected(step.error());
    }
  }
  auto writer = open_writer(state);
  if (!writer) {
    return std::unexpected(writer.error());
  }
  if (auto step = run_share_quick_check(*writer, health); !step) {
    return std::unexpected(step.error());
  }
  return {};
}

} // namespace

const std::filesystem::path& ShareStorage::path() const noexcept {
  return state_->path;
}

const ShareSchemaDescriptor& ShareStorage::schema() const noexcept {
  return *state_->schema;
}

const std::shared_ptr<ShareStorageHealth>& ShareStorage::health() const noexcept {
  return state_->health;
}

std::expected<ShareStorage, ShareError> open_share_storage(const std::filesystem::path& path,
                                                           const ShareSchemaDescriptor& schema) {
  auto state = std::make_shared<ShareStorage::State>();
  state->path = path;
  // Only the address is kept, so the schema must outlive the storage and its readers; the one from
  // share_index_schema() does.
  state->schema = &schema;
  ShareStorageHealth& health = *state->health;

  if (path.filename() != "shares.sqlite") {
    return std::unexpected(
        health.fail(share_check_failure("validate-database-path", Class::Schema)));
  }
  const std::filesystem::path directory = path.parent_path();
  if (directory.empty()) {
    return std::unexpected(
        health.fail(share_check_failure("validate-generation-directory", Class::Schema)));
  }
  std::error_code error;
  // symlink_status looks at the name itself, so a link that points to a directory is refused as
  // well.
  const auto directory_status = std::filesystem::symlink_status(directory, error);
  if (error || directory_status.type() != std::filesystem::file_type::directory) {
    return std::unexpected(
        health.fail(share_check_failure("inspect-generation-directory", Class::Io)));
  }
  const auto database_status = std::filesystem::symlink_status(path, error);
  // A missing file can come back with `error` set as well as type not_found, so not_found has to
  // be told apart before the error counts as a failure.
  const bool missing = database_status.type() == std::filesystem::file_type::not_found;
  if ((error && !missing) || database_status.type() == std::filesystem::file_type::directory ||
      database_status.type() == std::filesystem::file_type::symlink) {
    return std::unexpected(health.fail(share_check_failure("inspect-database", Class::Io)));
  }
  auto prepared = missing ? set_up_new_database(*state) : check_existing_database(*state);
  if (!prepared) {
    return std::unexpected(prepared.error());
  }
  return ShareStorage(std::move(state));
}

std::expected<ShareReader, ShareError> ShareStorage::reader() const {
  if (auto healthy = ensure_healthy(*state_); !healthy) {
    return std::unexpected(healthy.error());
  }
  {
    const std::lock_guard lock(state_->pool_mutex);
    // An idle reader was configured and checked against the schema when it was opened, so it is
    // lent again without those steps. After close() the pool stays empty and this branch is no
    // longer taken.
    if (!state_->idle.empty()) {
      ShareConnection connection = std::move(state_->idle.back());
      state_->idle.pop_back();
      return ShareReader(state_, std::move(connection));
    }
  }
  // Opened outside the pool lock, so a slow open does not hold up other readers being taken or
  // returned; the idle limit applies only on return.
  auto connection = open_share_connection(state_->path, ShareConnectionRole::Reader,
                                          state_->tracker, *state_->health);
  if (!connection) {
    return std::unexpected(connection.error());
  }
  if (auto step = configure_share_pragmas(*connection, *state_->health); !step) {
    return std::unexpected(step.error());
  }
  if (auto step = verify_share_schema(*connection, *state_->schema, *state_->health); !step) {
    return std::unexpected(step.error());
  }
  return ShareReader(state_, std::move(*connection));
}

std::expected<ShareConnection, ShareError> ShareStorage::writer() const {
  return open_writer(*state_);
}

void ShareStorage::close() const {
  std::vector<ShareConnection> idle;
  {
    const std::lock_guard lock(state_->pool_mutex);
    // The mark and the swap share one lock with give_back's check: a reader returned earlier is in
    // the swapped list, one dropped later sees the mark and closes its connection instead of
    // pooling it.
    state_->tracker->mark_closed();
    idle.swap(state_->idle);
  }
  // Closed before the wait, since idle connections still count as open in the tracker and would
  // keep the wait from ending.
  idle.clear();
  // Covers readers and writers still out, so a thread that calls close() while holding one would
  // wait for itself.
  state_->tracker->wait_until_all_closed();
}

std::size_t ShareStorage::idle_readers() const {
  const std::lock_guard lock(state_->pool_mutex);
  return state_->idle.size();
}

std::uint64_t ShareStorage::open_connections() const {
  return state_->tracker->open_count();
}

ShareReader& ShareReader::operator=(ShareReader&& other) noexcept {
  if (this != &other) {
    // The connection held so far is returned first, while state_ still names the pool it came
    // from.
    give_back();
    state_ = std::move(other.state_);
    connection_ = std::move(other.connection_);
    // A moved-from optional still counts as engaged; the reset makes connection() on the source
    // throw rather than hand out an emptied connection.
    other.connection_.reset();
  }
  return *this;
}

ShareConnection& ShareReader::connection() {
  if (!connection_) {
    throw std::logic_error("a share reader owns its connection until it is dropped");
  }
  return *connection_;
}

void ShareReader::give_back() noexcept {
  if (!state_ || !connection_) {
    return;
  }
  std::optional<ShareConnection> closing;
  {
    const std::lock_guard lock(state_->pool_mutex);
    // With kShareIdleReaderLimit readers already idle the surplus one is closed, so a burst of
    // readers leaves at most that many behind.
    if (!state_->tracker->is_closed() && state_->idle.size() < kShareIdleReaderLimit) {
      state_->idle.push_back(std::move(*connection_));
    } else {
      closing = std::move(connection_);
    }
  }
  connection_.reset();
  state_.reset();
  // `closing` closes here, outside the pool lock, and gives its tracker place back.
}

} // namespace kestrum
