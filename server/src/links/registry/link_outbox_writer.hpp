#pragma once

// The writer of one link: takes what the link's outbox holds, in order, and writes each
// frame to the link's stream in the link's header byte order. It ends when the outbox
// is closed and empty, or when a write fails or takes longer than `write_limit` (then
// it closes the outbox, so nothing more is queued for a link that is gone).
//
// On a link that bundles (the peer asked for the most compression, and the link has
// big-endian headers) the frames waiting together go out packed into compressed bundles
// (8016) of at most 4091 encoded frame bytes each; the first frame that would overflow a
// bundle starts the next one. A frame whose item is flagged goes out alone in its own
// bundle. A frame that is not flagged and is longer than a bundle holds cannot go out at
// all: the writer drops it and ends (closing the outbox).
//
// Every frame in the outbox was built in UTF-8; on a link whose text is CP932 the writer
// re-encodes each payload that holds a non-ASCII byte (a character CP932 cannot hold
// becomes "?"), so whatever path queued a frame, the peer reads its own encoding. Pure
// ASCII frames go out as queued, without a copy.
//
// What waits together goes out in few writes: frames (or bundles) are joined into one
// buffer of about 32 KiB, written whole before the next, in order; a frame counts as
// written once its whole buffer is. Each write is bounded by `write_limit`.
//
// The outbox wakes the writer through a wake bell (async/wake_bell.hpp) on the writer's
// executor, which must run one handler at a time (a single-threaded loop or a strand):
// the pushes of one loop turn on another loop wake it once. Parameters by value: the
// writer runs as its own task.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "links/frames/link_frame_io.hpp"
#include "links/registry/link_outbox.hpp"

namespace kestrum {

// How one link's frames are written.
struct LinkWriteForm {
  bool big_endian = false;
  bool bundled = false;
  bool utf8 = true; // the link's text encoding: UTF-8, else CP932
};

[[nodiscard]] boost::asio::awaitable<void>
run_link_outbox_writer(std::shared_ptr<LinkOutbox> outbox, std::shared_ptr<LinkStream> stream,
                       LinkWriteForm form, std::chrono::steady_clock::duration write_limit);

} // namespace kestrum
