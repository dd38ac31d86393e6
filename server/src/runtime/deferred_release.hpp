#pragma once

// DeferredRelease: work for other sessions (notices to deliver) that travels with a reply
// and runs exactly once, however the reply ends.
//
// An event answers its requester first and lets the others hear of it afterwards: the
// requester writes its frames and then calls release(). When the requester is gone
// before it could (the session closed while the event ran, or the reply was never
// taken), the work still runs when the holder is destroyed. Move-only; a default-
// constructed, moved-from or released holder does nothing. A holder belongs to one task
// at a time.

#include <functional>
#include <utility>

namespace kestrum {

class DeferredRelease {
public:
  DeferredRelease() = default;
  explicit DeferredRelease(std::move_only_function<void()> work) : work_(std::move(work)) {}
  DeferredRelease(DeferredRelease&& other) noexcept : work_(std::exchange(other.work_, nullptr)) {}
  DeferredRelease& operator=(DeferredRelease&& other) noexcept {
    if (this != &other) {
      release();
      work_ = std::exchange(other.work_, nullptr);
    }
    return *this;
  }
  DeferredRelease(const DeferredRelease&) = delete;
  DeferredRelease& operator=(const DeferredRelease&) = delete;
  ~DeferredRelease() { release(); }

  // Runs the work now (nothing when it already ran or there is none).
  void release() {
    if (auto work = std::exchange(work_, nullptr)) {
      work();
    }
  }

private:
  std::move_only_function<void()> work_;
};

} // namespace kestrum
