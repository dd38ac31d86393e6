#include "links/initial_sync/sync_frame_sender.hpp"

#include <chrono>
#include <utility>

#include "links/frames/compressed_bundle.hpp"
#include "links/frames/wiped_bytes.hpp"

namespace kestrum {

namespace asio = boost::asio;

SyncFrameSender::~SyncFrameSender() {
  wipe_bytes(bundle_);
}

asio::awaitable<bool> SyncFrameSender::write(std::string bytes) {
  if (std::chrono::steady_clock::now() >= options_.deadline) {
    wipe_bytes(bytes);
    co_return false;
  }
  // The stream shares the buffer while it writes; the buffer is wiped once it is done.
  auto owner = std::make_shared<std::string>(std::move(bytes));
  protocol::SharedBytes shared = protocol::SharedBytes::view_into(owner, *owner);
  auto written = co_await write_frame_within(*options_.writer, std::move(shared), options_.deadline);
  wipe_bytes(*owner);
  co_return written.has_value() && !*written;
}

asio::awaitable<bool> SyncFrameSender::send(SyncWireFrame frame) {
  const std::uint64_t length = frame.size();
  std::uint64_t total = 0;
  if (__builtin_add_overflow(bytes_sent_, length, &total) || total > options_.max_bytes) {
    co_return false;
  }
  if (options_.shutdown && options_.shutdown->get()) {
    co_return false;
  }
  if (!options_.bundle) {
    std::string bytes(frame.bytes());
    const bool written = co_await write(std::move(bytes));
    if (!written) {
      co_return false;
    }
    bytes_sent_ = total;
    co_return true;
  }
  if (length > kSyncBundleLimit) {
    co_return false;
  }
  if (bundle_.size() + length > kSyncBundleLimit) {
    const bool flushed = co_await flush();
    if (!flushed) {
      co_return false;
    }
  }
  bundle_.append(frame.bytes());
  bytes_sent_ = total;
  co_return true;
}

asio::awaitable<bool> SyncFrameSender::flush() {
  if (bundle_.empty()) {
    co_return true;
  }
  std::optional<std::string> compressed = encode_compressed_bundle(bundle_);
  wipe_bytes(bundle_);
  bundle_.clear();
  if (!compressed) {
    co_return false;
  }
  std::optional<SyncWireFrame> frame = sync_wire_frame(wire(MessageType::LinkCompressedBundle),
                                                       std::move(*compressed), options_.form);
  if (!frame) {
    co_return false;
  }
  std::string bytes(frame->bytes());
  const bool written = co_await write(std::move(bytes));
  co_return written;
}

} // namespace kestrum
