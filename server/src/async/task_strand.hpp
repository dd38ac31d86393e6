#pragma once

// make_task_strand: where one new task runs. On an event loop's context (event_loop.hpp)
// that is the loop's executor itself: only the loop's thread runs handlers, so a strand
// would only add a hand-over per step. Elsewhere it is a new strand, over the I/O
// context's own executor type when `executor` is one, else over `executor`.
//
// Why the concrete type: a strand over the polymorphic executor wraps one type erasure
// in another, and every hand-over through it (a completion, a post, a work count) builds
// a new polymorphic executor on the heap; a strand over the I/O context's executor needs
// none of that.

#include <boost/asio/any_io_executor.hpp>

namespace kestrum {

[[nodiscard]] boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& executor);

} // namespace kestrum
