/*
 * Looks for the concrete I/O context type first, because only a context can be tested for being an
 * event loop's; other executors go straight to the last return.
 */
#include "async/task_strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "async/event_loop.hpp"

namespace kestrum {

boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& executor) {
  if (const auto* context = executor.target<boost::asio::io_context::executor_type>()) {
    if (is_event_loop_context(context->context())) {
      return *context;
    }
    return boost::asio::make_strand(*context);
  }
  return boost::asio::make_strand(executor);
}

} // namespace kestrum
