/*
 * Runs two void coroutines side by side for the templates in race.hpp, which keep the operands'
 * values themselves. The race reports only which side won; the join returns nothing and passes
 * failures on as exceptions.
 */
#include "async/race.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>

namespace kestrum::race_detail {

boost::asio::awaitable<std::size_t> race_erased(boost::asio::awaitable<void> first,
                                                boost::asio::awaitable<void> second) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::variant<std::monostate, std::monostate> won =
      co_await (std::move(first) || std::move(second));
  // Both alternatives are monostate, so the index alone tells the winner.
  co_return won.index();
}

boost::asio::awaitable<void> join_erased(boost::asio::awaitable<void> first,
                                         boost::asio::awaitable<void> second) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  // Deferred spawns start nothing yet; async_wait launches both.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(first), asio::deferred),
      asio::co_spawn(executor, std::move(second), asio::deferred));
  // An error on one side cancels the other, but the wait resumes only after both have ended, so
  // neither still uses the caller's storage.
  auto [order, first_error, second_error] =
      co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
  // Asio's own operator passes on the left operand's exception when both threw, which is
  // the cancellation's when the right one failed first; the cause is the earlier one.
  if (first_error && second_error) {
    // Both threw, so the first to finish failed first: order {1, 0} picks second_error.
    throw asio::multiple_exceptions(order[0] == 0 ? first_error : second_error);
  }
  if (first_error) {
    std::rethrow_exception(first_error);
  }
  if (second_error) {
    std::rethrow_exception(second_error);
  }
}

} // namespace kestrum::race_detail
