#pragma once

// The link cleanup worker: the one task per desk that empties the cleanup queue that
// dropped link leases post to (link_admission_desk.hpp), retiring activated links and
// removing what unactivated ones left.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "links/admission/link_admission_desk.hpp"

namespace kestrum {

// Starts the desk's cleanup worker on `executor` unless it already runs; every link path
// calls it before it starts a link.
void ensure_link_cleanup_worker(const std::shared_ptr<LinkAdmissionDesk>& desk,
                                const boost::asio::any_io_executor& executor);

// The worker's body: one request at a time, in posting order, until the queue closes or
// the desk is gone. An activated link is retired as a normal end would retire it; a link
// never activated loses its reservation, its session of this generation and what the
// publication table holds for it, without relaying anything.
boost::asio::awaitable<void> run_link_cleanup_worker(std::shared_ptr<LinkCleanupQueue> queue,
                                                     std::weak_ptr<LinkAdmissionDesk> desk);

// The cleanup of one link that was reserved or admitted but never activated; true when a
// session was removed. Exposed for the worker and its tests.
boost::asio::awaitable<bool> clean_up_unactivated_link(std::shared_ptr<LinkAdmissionDesk> desk,
                                                       LinkCleanupRequest request);

} // namespace kestrum
