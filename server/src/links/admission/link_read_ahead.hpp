#pragma once

// The initial sync towards a new peer, run while the peer's own sync is read ahead.
//
// Both sides of a new link send their sync at the same time and start their receive
// side only after it. Were nobody reading meanwhile, a sync larger than what the two
// sockets buffer would leave both senders waiting on each other until the sync time
// limit. So while this side's sync runs, the peer's bytes are read into memory, in reads
// of up to 4096 bytes, until `limit` bytes are held (one read may pass it by up to 4095);
// the peer then waits on TCP. End of stream or a failed read ends the reading; the sync
// carries on, and the receive side meets the end (or the error) after the bytes held.
//
// The sync's end does not cancel a read still out (its bytes would be lost): the read
// finishes into the returned stream, which hands out what was read ahead, in order,
// before it reads the peer's stream itself. Dropping the returned stream cancels a read
// still out, so the peer's stream is not kept open by it.
//
// Parameters by value: the read-ahead runs beside the caller's sync as a task of its own.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "links/frames/link_frame_io.hpp"

namespace kestrum {

// The most a read-ahead reads at once.
inline constexpr std::size_t kLinkReadAheadChunk = 4096;

struct LinkSyncReadAhead {
  bool synced = false;
  // The peer's stream as the receive side reads it: what was read ahead first. Writes
  // and flushes go to the stream itself.
  std::shared_ptr<LinkStream> reader;
};

// Awaits `sync` while reading `reader` ahead up to `limit` bytes (rules above).
[[nodiscard]] boost::asio::awaitable<LinkSyncReadAhead>
run_sync_with_read_ahead(std::shared_ptr<LinkStream> reader, boost::asio::awaitable<bool> sync,
                         std::uint64_t limit);

} // namespace kestrum
