#pragma once

// The part of a link's receive loop between the stream and dispatch that needs no I/O:
// the frames unpacked from bundles that wait in front of the stream, and the count of a
// peer's initial sync against its budget.
//
// Bundles (8016): the inner frames go in front of everything queued, in their order, so
// that they are handled before a frame an earlier bundle left. A bundle inside a bundle
// is opened once more; one nested deeper, and a bundle that does not unpack, get the line
// "KESTRUM_LINK_COMPRESSED_DEGRADED invalid-container" (the bundle, or that inner
// bundle, is dropped; the frames beside it stay). So no frame served is a bundle.
//
// Sync budget: every frame handled before the peer's 214 counts, one frame and its
// payload plus the 4 header bytes, both saturating; passing either cap ends the sync.
//
// Boost-free and pure apart from the line; one loop owns one of each.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

#include "links/frames/link_frame.hpp"

namespace kestrum {

class PendingLinkFrames {
public:
  // Inner frames longer than `frame_limit` end the walk of their bundle.
  explicit PendingLinkFrames(std::size_t frame_limit) : frame_limit_(frame_limit) {}

  // Puts the frames of `bundle` (an 8016's payload) in front of what is queued.
  void unpack(const LinkFrame& bundle);
  // The first queued frame, none when the queue is empty.
  [[nodiscard]] std::optional<LinkFrame> take();
  [[nodiscard]] bool empty() const noexcept { return frames_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return frames_.size(); }

private:
  std::size_t frame_limit_;
  std::deque<LinkFrame> frames_;
};

// What a peer's initial sync has sent so far against what it may send.
class SyncAllowance {
public:
  SyncAllowance(std::uint64_t max_frames, std::uint64_t max_bytes) noexcept
      : max_frames_(max_frames), max_bytes_(max_bytes) {}

  // Counts one frame of `payload_size` bytes; false once the frames or the bytes so far
  // are more than allowed.
  [[nodiscard]] bool count(std::size_t payload_size) noexcept;
  [[nodiscard]] std::uint64_t frames() const noexcept { return frames_; }
  [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }

private:
  std::uint64_t max_frames_;
  std::uint64_t max_bytes_;
  std::uint64_t frames_ = 0;
  std::uint64_t bytes_ = 0;
};

inline constexpr std::uint64_t kUnlimitedSyncFrames = std::numeric_limits<std::uint64_t>::max();

} // namespace kestrum
