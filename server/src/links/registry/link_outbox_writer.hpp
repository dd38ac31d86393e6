#pragma once

// The writer of one link: takes what the link's outbox holds, in order, and writes each
// frame to the link's stream in the link's header byte order. It ends when the outbox
// is closed and empty, or when a write fails or takes longer than `write_limit` (then
// it closes the outbox, so nothing more is queued for a link that is gone).
//
// The outbox wakes the writer by posting to the writer's executor, which must run one
// handler at a time (a single-threaded loop or a strand). Parameters by value: the
// writer runs as its own task.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "links/frames/link_frame_io.hpp"
#include "links/registry/link_outbox.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<void>
run_link_outbox_writer(std::shared_ptr<LinkOutbox> outbox, std::shared_ptr<LinkStream> stream,
                       bool big_endian, std::chrono::steady_clock::duration write_limit);

} // namespace kestrum
