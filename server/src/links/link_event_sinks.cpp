#include "links/link_event_sinks.hpp"

#include <utility>

namespace kestrum {

boost::asio::awaitable<void>
LinkInboundSink::linked_point_balance(LinkedPointBalanceReport report) const {
  // The handles are copied first: the sink may be released by its link task while the
  // store work is still running on the pool.
  const auto points = handles_.points;
  const auto directory = handles_.directory;
  co_await apply_linked_point_balance_report(*handles_.pool, *points, *directory,
                                             std::move(report));
}

} // namespace kestrum
