#include "links/inbound/inbound_frame_stage.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "links/frames/compressed_bundle.hpp"

namespace kestrum {

namespace {

void log_invalid_container() {
  DiagnosticLine("KESTRUM_LINK_COMPRESSED_DEGRADED invalid-container").emit();
}

std::uint64_t sync_count_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

} // namespace

void PendingLinkFrames::unpack(const LinkFrame& bundle) {
  auto inner = decode_compressed_bundle(bundle.payload.view(), frame_limit_);
  if (!inner) {
    log_invalid_container();
    return;
  }
  std::vector<LinkFrame> frames;
  frames.reserve(inner->size());
  for (LinkFrame& frame : *inner) {
    if (!frame.is(MessageType::LinkCompressedBundle)) {
      frames.push_back(std::move(frame));
      continue;
    }
    auto nested = decode_compressed_bundle(frame.payload.view(), frame_limit_);
    const bool deeper = nested && std::ranges::any_of(*nested, [](const LinkFrame& f) {
                          return f.is(MessageType::LinkCompressedBundle);
                        });
    if (!nested || deeper) {
      log_invalid_container();
      continue;
    }
    std::ranges::move(*nested, std::back_inserter(frames));
  }
  frames_.insert(frames_.begin(), std::make_move_iterator(frames.begin()),
                 std::make_move_iterator(frames.end()));
}

std::optional<LinkFrame> PendingLinkFrames::take() {
  if (frames_.empty()) {
    return std::nullopt;
  }
  LinkFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

bool SyncAllowance::count(std::size_t payload_size) noexcept {
  frames_ = sync_count_add(frames_, 1);
  bytes_ = sync_count_add(bytes_, sync_count_add(payload_size, 4));
  return frames_ <= max_frames_ && bytes_ <= max_bytes_;
}

} // namespace kestrum
