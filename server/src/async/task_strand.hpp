#pragma once

// make_task_strand: a new strand for one task, over the I/O context's own executor type
// when `executor` is one (the strands of tasks are made from it), else over `executor`.
//
// Why the concrete type: a strand over the polymorphic executor wraps one type erasure
// in another, and every hand-over through it (a completion, a post, a work count) builds
// a new polymorphic executor on the heap; a strand over the I/O context's executor needs
// none of that.

#include <boost/asio/any_io_executor.hpp>

namespace kestrum {

[[nodiscard]] boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& executor);

} // namespace kestrum
