#include "async/race.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kestrum::race_detail {

boost::asio::awaitable<std::size_t> race_erased(boost::asio::awaitable<void> first,
                                                boost::asio::awaitable<void> second) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::variant<std::monostate, std::monostate> won =
      co_await (std::move(first) || std::move(second));
  co_return won.index();
}

} // namespace kestrum::race_detail
