#include "observability/operation_log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <utility>
#include <vector>

#include "async/thread_name.hpp"
#include "observability/operation_log_text.hpp"

namespace kestrum {

namespace {

std::error_code last_errno() { return {errno, std::generic_category()}; }

// Writes `bytes` with as few write(2) calls as the kernel allows (one for a regular
// file); how many of them reached the file, all of them unless an error stopped it.
std::size_t write_prefix_fd(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  return done;
}

// All of `bytes` as write_prefix_fd writes them; false on an error.
bool write_whole_fd(int fd, std::string_view bytes) {
  return write_prefix_fd(fd, bytes) == bytes.size();
}

// Read access too: the last byte of a non-empty file is looked at before appending.
int open_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// A file descriptor closed on scope exit.
class OplogFd {
public:
  OplogFd() = default;
  explicit OplogFd(int fd) : fd_(fd) {}
  OplogFd(OplogFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OplogFd& operator=(OplogFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OplogFd() { reset(); }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool open() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

// True when the file behind `fd` is not empty and its last byte is not a line feed.
bool ends_torn(int fd, off_t size) {
  if (size <= 0) {
    return false;
  }
  char last = '\n';
  return ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

struct WriterState {
  std::filesystem::path directory;
  std::filesystem::path path;
  std::shared_ptr<OperationFileHealth> health;
  OplogFd file;
  std::optional<std::string> date;
  // The date of the last event written and its day number, so that the events of one day
  // share one formatted date.
  std::optional<std::int64_t> event_day;
  std::optional<std::string> event_day_date;

  void fail() {
    health->unhealthy.store(true);
    health->io_failures.fetch_add(1);
  }

  // Appends the whole of "operations.jsonl" to an existing day file and removes it, so
  // that a day file is never replaced. False on any failure (the current file stays).
  bool append_into(const std::filesystem::path& day_file) {
    OplogFd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    OplogFd target(open_append(day_file));
    if (!source.open() || !target.open()) {
      return false;
    }
    struct stat info {};
    if (::fstat(target.get(), &info) != 0) {
      return false;
    }
    if (ends_torn(target.get(), info.st_size) && !write_whole_fd(target.get(), "\n")) {
      return false;
    }
    char buffer[8192];
    while (true) {
      const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      if (got == 0) {
        break;
      }
      if (!write_whole_fd(target.get(), std::string_view(buffer, static_cast<std::size_t>(got)))) {
        return false;
      }
    }
    std::error_code ignored;
    return std::filesystem::remove(path, ignored);
  }

  void rotate(const std::optional<std::string>& event_date) {
    if (file.open()) {
      file.reset();
      const std::filesystem::path day_file = directory / operations_day_file_name(*date);
      std::error_code error;
      const bool exists = std::filesystem::exists(day_file, error);
      bool moved = false;
      if (!error && exists) {
        moved = append_into(day_file);
      } else if (!error) {
        std::filesystem::rename(path, day_file, error);
        moved = !error;
      }
      if (!moved) {
        fail();
      }
    }
    file = OplogFd(open_append(path));
    date = event_date;
  }

  const std::optional<std::string>& date_of_event(std::chrono::system_clock::time_point time) {
    constexpr std::int64_t kMillisADay = 86'400'000;
    const std::int64_t millis = unix_millis_of(time);
    const std::int64_t day = millis >= 0 ? millis / kMillisADay : -1;
    if (event_day != day) {
      event_day = day;
      event_day_date = utc_date_of(time);
    }
    return event_day_date;
  }

  // Appends the events' lines in their order, those of one file in one write: a line
  // that the write did not get to the file is lost and counted as a failure.
  void write_events(const std::deque<PublishedEvent>& events) {
    for (const PublishedEvent& event : events) {
      const std::optional<std::string>& event_date = date_of_event(event.time);
      if (!date) {
        date = event_date;
      } else if (date != event_date) {
        // The lines gathered so far belong to the file of the date that ends here.
        write_pending();
        rotate(event_date);
      }
      if (!file.open()) {
        fail();
        continue;
      }
      pending.append(*event.text).push_back('\n');
      pending_ends.push_back(pending.size());
    }
    write_pending();
  }

  void write_pending() {
    if (pending.empty()) {
      return;
    }
    const std::size_t written = write_prefix_fd(file.get(), pending);
    for (const std::size_t end : pending_ends) {
      if (end <= written) {
        health->written_events.fetch_add(1);
      } else {
        fail();
      }
    }
    pending.clear();
    pending_ends.clear();
  }

  // The lines of write_events not yet written, and where each ends in `pending`.
  std::string pending;
  std::vector<std::size_t> pending_ends;
};

// How long the writer waits after a line for more before writing.
constexpr std::chrono::milliseconds kGatherLines{5};

void run_file_writer(WriterState state, OperationQueueReceiver<PublishedEvent> receiver,
                     std::size_t capacity, std::promise<std::error_code> ready) {
  set_current_thread_name("kst-oplog-file");
  state.file = OplogFd(open_append(state.path));
  if (!state.file.open()) {
    ready.set_value(last_errno());
    return;
  }
  struct stat info {};
  if (::fstat(state.file.get(), &info) == 0 && info.st_size > 0) {
    if (ends_torn(state.file.get(), info.st_size) && !write_whole_fd(state.file.get(), "\n")) {
      state.fail();
    }
    state.date = utc_date_of(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec))));
  }
  ready.set_value({});
  // The lines that follow a first one within kGatherLines are written with it, so the
  // recording threads do not wake this one for every line; a queue half full wakes it
  // early, so gathering never fills it.
  const std::size_t early = std::max<std::size_t>(capacity / 2, 1);
  std::deque<PublishedEvent> events;
  while (receiver.receive_lingering(events, kGatherLines, early)) {
    state.write_events(events);
    events.clear();
  }
}

} // namespace

std::string operations_day_file_name(std::string_view date) {
  std::string name = "operations-";
  name.append(date).append(".jsonl");
  return name;
}

std::expected<std::unique_ptr<OperationFileWriter>, OperationFileWriter::StartError>
OperationFileWriter::start(const std::filesystem::path& directory, std::size_t capacity,
                           std::shared_ptr<OperationFileHealth> health) {
  const std::size_t queue_capacity = capacity == 0 ? 1 : capacity;
  auto [sender, receiver] = make_operation_queue<PublishedEvent>(queue_capacity);
  WriterState state{directory,
                    directory / kOperationsFileName,
                    health,
                    {},
                    std::nullopt,
                    std::nullopt,
                    std::nullopt,
                    {},
                    {}};
  std::promise<std::error_code> ready;
  std::future<std::error_code> opened = ready.get_future();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([state = std::move(state), receiver = std::move(receiver),
                          queue_capacity, ready = std::move(ready), failed]() mutable {
      try {
        run_file_writer(std::move(state), std::move(receiver), queue_capacity, std::move(ready));
      } catch (...) {
        failed->store(true);
      }
    });
  } catch (const std::system_error& error) {
    return std::unexpected(StartError{StartError::Kind::Thread, error.code()});
  }
  std::error_code open_error;
  try {
    open_error = opened.get();
  } catch (const std::future_error&) {
    thread.join();
    return std::unexpected(StartError{StartError::Kind::Stopped, {}});
  }
  if (open_error) {
    thread.join();
    return std::unexpected(StartError{StartError::Kind::File, open_error});
  }
  return std::unique_ptr<OperationFileWriter>(new OperationFileWriter(
      std::move(sender), std::move(thread), std::move(health), std::move(failed)));
}

OperationFileWriter::OperationFileWriter(OperationQueueSender<PublishedEvent> sender,
                                         std::thread thread,
                                         std::shared_ptr<OperationFileHealth> health,
                                         std::shared_ptr<std::atomic<bool>> thread_failed)
    : sender_(std::move(sender)), thread_(std::move(thread)), health_(std::move(health)),
      thread_failed_(std::move(thread_failed)) {}

OperationFileWriter::~OperationFileWriter() { close(); }

QueueSend OperationFileWriter::offer(PublishedEvent event) {
  const QueueSend sent = sender_.try_send(event, QueueWake::WhenGathered);
  if (sent != QueueSend::Accepted) {
    health_->unhealthy.store(true);
    health_->dropped_events.fetch_add(1);
  }
  return sent;
}

void OperationFileWriter::close() {
  detach();
  join();
}

void OperationFileWriter::detach() noexcept { sender_.reset(); }

void OperationFileWriter::join() {
  if (thread_.joinable()) {
    thread_.join();
    if (thread_failed_->load()) {
      health_->unhealthy.store(true);
      health_->io_failures.fetch_add(1);
    }
  }
}

} // namespace kestrum
