#pragma once

// SyncFrameSender: the one way the frames of an initial sync reach the link. It holds
// the sync to its byte budget (the frames' bytes before compression; a frame that would
// pass it is refused and nothing of it written), refuses every frame once shutdown is
// requested, and bounds every write by the sync's deadline (a deadline already passed
// fails the next write at once).
//
// With bundling, frames are packed whole into compressed bundles (8016, zlib level 9)
// of less than 4092 bytes of frames: a frame that does not fit sends the bundle first, a
// frame of more than 4091 bytes is refused; `flush` sends what waits (nothing for an
// empty bundle). The bundle's own frame is not counted. Every buffer that held a frame
// is wiped when released.
//
// One sender per sync run, used by that run's task only; the run awaits each call before
// the next, and the sender outlives them.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"
#include "links/frames/link_frame_io.hpp"
#include "links/initial_sync/initial_sync_frames.hpp"

namespace kestrum {

// The most bytes of frames one bundle carries.
inline constexpr std::size_t kSyncBundleLimit = 4091;

struct SyncSenderOptions {
  std::shared_ptr<LinkStream> writer;
  LinkDeadline deadline{};
  std::uint64_t max_bytes = 0;
  bool bundle = false;
  SyncFrameForm form; // the byte order and frame limit of the bundles' frames
  std::shared_ptr<const WatchValue<bool>> shutdown;
};

class SyncFrameSender {
public:
  explicit SyncFrameSender(SyncSenderOptions options) : options_(std::move(options)) {}
  SyncFrameSender(const SyncFrameSender&) = delete;
  SyncFrameSender& operator=(const SyncFrameSender&) = delete;
  ~SyncFrameSender();

  // True when the frame is written or waits in the bundle.
  [[nodiscard]] boost::asio::awaitable<bool> send(SyncWireFrame frame);
  [[nodiscard]] boost::asio::awaitable<bool> flush();

  [[nodiscard]] std::uint64_t bytes_sent() const noexcept { return bytes_sent_; }

private:
  [[nodiscard]] boost::asio::awaitable<bool> write(std::string bytes);

  SyncSenderOptions options_;
  std::uint64_t bytes_sent_ = 0;
  std::string bundle_;
};

} // namespace kestrum
