#include "async/task_strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace kestrum {

boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& executor) {
  if (const auto* context = executor.target<boost::asio::io_context::executor_type>()) {
    return boost::asio::make_strand(*context);
  }
  return boost::asio::make_strand(executor);
}

} // namespace kestrum
