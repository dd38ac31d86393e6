#include "server/support/async_test_support.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>

namespace kestrum::testing {

void run_until_done(boost::asio::io_context& io, boost::asio::awaitable<void> work) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) { failure = e; });
  io.run();
  io.restart();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void run_until_this_done(boost::asio::io_context& io, boost::asio::awaitable<void> work) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  while (!done) {
    if (io.run_one() == 0) {
      io.restart(); // ran out of work (the task ended): the next step posts more
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

} // namespace kestrum::testing
