#include "accounts/client_software_tally.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/client_software_stats.hpp"

namespace kestrum {

ClientSoftwareTally::ClientSoftwareTally(BlockingPool& pool, Database database)
    : pool_(&pool), database_(std::move(database)) {}

ClientSoftwareTally::~ClientSoftwareTally() { (void)write_waiting(); }

void ClientSoftwareTally::count(std::string_view client_software,
                                const boost::asio::any_io_executor& executor) {
  bool plan = false;
  {
    const std::lock_guard lock(mutex_);
    waiting_.emplace_back(client_software);
    plan = !std::exchange(write_planned_, true);
  }
  if (!plan) {
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, kTallyWriteDelay);
  timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) {
    if (!self->pool_->post([self] { self->write_planned(); })) {
      // The pool is stopping: the counts wait for the destructor.
      const std::lock_guard lock(self->mutex_);
      self->write_planned_ = false;
    }
  });
}

std::expected<void, AccountStoreError> ClientSoftwareTally::write_waiting() {
  const std::lock_guard writing(write_mutex_);
  std::vector<std::string> batch;
  {
    const std::lock_guard lock(mutex_);
    batch.swap(waiting_);
  }
  return write_batch(std::move(batch));
}

void ClientSoftwareTally::write_planned() {
  const std::lock_guard writing(write_mutex_);
  for (;;) {
    std::vector<std::string> batch;
    {
      const std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        write_planned_ = false;
        return;
      }
      batch.swap(waiting_);
    }
    (void)write_batch(std::move(batch));
  }
}

std::expected<void, AccountStoreError>
ClientSoftwareTally::write_batch(std::vector<std::string> batch) {
  auto written = count_client_software_logins(database_, batch);
  if (!written) {
    DiagnosticLine("KESTRUM_CLIENT_VERSION_STATS_DEGRADED persistence").emit();
  }
  return written;
}

} // namespace kestrum
