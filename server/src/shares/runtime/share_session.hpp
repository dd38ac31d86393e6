#pragma once

// ShareSession: the share state of one logged-in session, made by login activation and
// carried by the accepted login to the session driver: the session's share, when it has
// one (share_session_handle.hpp), and the submission-batch counters of the driver's
// own-browse wait (share_batch_hold.hpp). A login without shares (no share runtime, or a
// writer that failed) still gets one, without a share.
//
// withdraw ends the share at logout (withdraw_share_session) and answers the share error's
// id when the end could not be submitted; dropping the last reference to a session whose
// share was never withdrawn ends it as an abandoned session (the handle's drop).
//
// Shared (std::shared_ptr) by the session driver and the events of the session;
// thread-safe.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shares/runtime/share_batch_hold.hpp"
#include "shares/runtime/share_session_handle.hpp"

namespace kestrum {

class ShareSession : public ShareBatchCounters {
public:
  ShareSession() = default;
  explicit ShareSession(ShareSessionHandle shares) : shares_(std::move(shares)) {}

  // The session's share; null without one.
  [[nodiscard]] ShareSessionHandle* shares() noexcept { return shares_ ? &*shares_ : nullptr; }
  [[nodiscard]] const ShareSessionHandle* shares() const noexcept {
    return shares_ ? &*shares_ : nullptr;
  }

  // A login that found the share storage out of service (it failed at the start, or its
  // writer failed): the session's share commands get the unavailable-storage answer.
  [[nodiscard]] static std::shared_ptr<ShareSession> storage_unavailable() {
    auto state = std::make_shared<ShareSession>();
    state->storage_unavailable_ = true;
    return state;
  }
  [[nodiscard]] bool storage_unavailable_mark() const noexcept { return storage_unavailable_; }

  // None when the share ended (or there was none), else the id of the failure.
  [[nodiscard]] std::optional<std::string> withdraw();

private:
  std::optional<ShareSessionHandle> shares_;
  bool storage_unavailable_ = false;
};

// withdraw() as an awaitable, for the session's close sequence.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>>
withdraw_login_share(std::shared_ptr<ShareSession> state);

} // namespace kestrum
