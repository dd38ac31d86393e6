#include "serve_body.hpp"

#include <csignal>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console_lines.hpp"
#include "data_root.hpp"
#include "persistence/database.hpp"
#include "protocol_text.hpp"
#include "serve_runtime.hpp"

namespace kestrum {

boost::asio::awaitable<int> run_serve(ServeOptions options, ServeRuntime& runtime) {
  BlockingPool& pool = runtime.blocking_pool();

  // The blocking steps run on the pool (waiting for the lock may take seconds). Each
  // callable is a named local: g++ 12 copies a closure temporary passed to a coroutine
  // inside a co_await expression byte for byte, breaking the strings it captures.
  auto open_root = [root = options.data_root] { return open_data_root_for_serve(root); };
  auto opened = co_await pool.run(std::move(open_root));
  if (!opened) {
    co_return report_data_root_error(opened.error());
  }
  const DataRootHandle data_root = std::move(*opened);

  auto open_database = [path = data_root.path() / kMainDatabaseFileName] {
    return Database::open(path);
  };
  auto database = co_await pool.run(std::move(open_database));
  if (!database) {
    write_error_line("failed to open persistent storage: " + error_text(database.error()));
    co_return 1;
  }

  // Installed before anything is printed, so a launcher that reads the first line and
  // then signals always reaches the orderly end.
  boost::asio::signal_set termination(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM);
  write_error_line(version_line());

  (void)co_await termination.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));

  auto checkpoint = [&database] { checkpoint_main_database(*database, "exit"); };
  co_await pool.run(std::move(checkpoint));
  co_return 0;
}

} // namespace kestrum
