#pragma once

// ShareSessionHandle: one logged-in session's share, from login to logout. It holds the
// share services (shared, not copied: most sessions never share, and each idle one keeps
// its handle), the user's owner key, the session's identity, its spool once it needs one
// (share_spool.hpp), a registered flag (set when made, cleared when the share ends, so the
// end happens once) and a takeover-issued flag (set when the session asked for a takeover
// token, consumed when the share ends).
//
// The spool is made by the first spool() call (a share command, a hash attachment, a
// takeover claim, a forced join's settle), not at login: an idle session that shares
// nothing keeps none. One made after the share ended is released at once, as the spool
// made at login would have been.
//
// open_share_session (at login): an unhealthy writer refuses with
// "share-writer-task-failed" and a closed queue with "share-writer-queue-closed"; the
// session is registered in the live-session table (an entry of the same instance with the
// same or a higher generation refuses with "share-session-stale"; a lower one is
// replaced). open_login_share builds the owner key from the user's
// name first (its Unicode lower-case form).
//
// end_share_session: with the takeover-issued flag set, HoldSession (the writer keeps the
// shares for a takeover for the hold time) and a hold task (share_hold_task.hpp) that
// ends the hold once its time has passed; otherwise EndSession. Both are pushed without the
// submission check (the session has left the live-session table already). Answers the
// reply receiver of the request.
//
// withdraw_share_session (logout; it never waits): does nothing (false) for a share that
// ended already; otherwise removes the session from the live-session table, releases the
// spool (when one was made), and, unless the writer is shutting down or the session never had a submission
// admitted nor a takeover token issued (false: nothing is submitted then, as the writer
// holds nothing of it), ends the share and starts a cleanup watch on the writer's answer
// (true). A failure to submit is returned.
//
// Dropping a handle that was not withdrawn (a session that ended without logout) does the
// same without a watch; a failure to submit is written as
// "KESTRUM_SHARE_ABANDONED_CLEANUP_FAILED error_id=<id>".
//
// watch_session_cleanup awaits the writer's answer to the end of a session and writes
// "KESTRUM_SHARE_SESSION_CLEANUP_FAILED error_id=<id>" for anything but Applied (a stale
// session and a writer that ended without answering included).
//
// Thread-safe: the flags and the spool's pointer are atomic, so the session's tasks may
// share the handle; the end happens at most once and one spool is made at most. Move-only (a moved-from handle is no longer registered).

#include <atomic>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "registry/session_handle.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/catalogue/share_identity.hpp"
#include "shares/runtime/share_services.hpp"
#include "shares/runtime/share_spool.hpp"
#include "shares/writer/share_writer_request.hpp"

namespace kestrum {

class ShareSessionHandle {
public:
  ShareSessionHandle(std::shared_ptr<const ShareServices> services, ShareOwnerKey owner,
                     SessionHandle session);
  ShareSessionHandle(ShareSessionHandle&& other) noexcept;
  ShareSessionHandle& operator=(ShareSessionHandle&&) = delete;
  ShareSessionHandle(const ShareSessionHandle&) = delete;
  ShareSessionHandle& operator=(const ShareSessionHandle&) = delete;
  ~ShareSessionHandle();

  [[nodiscard]] const ShareRuntimeHandle& runtime() const noexcept { return services_->runtime; }
  [[nodiscard]] const ShareHoldDuration& hold() const noexcept { return services_->hold; }
  [[nodiscard]] const ShareOwnerKey& owner() const noexcept { return owner_; }
  // The session's spool, made by the first call.
  [[nodiscard]] std::shared_ptr<ShareSpool> spool() const;
  // Releases the spool when one was made; a later spool() makes a released one.
  void release_session_spool();
  [[nodiscard]] const SessionHandle& session() const noexcept { return session_; }
  [[nodiscard]] bool registered() const noexcept { return registered_.load(); }
  [[nodiscard]] bool takeover_issued() const noexcept { return takeover_issued_.load(); }
  // Set just before the session asks for a takeover token.
  void mark_takeover_issued() noexcept { takeover_issued_.store(true); }

  // Clears the registered flag; true for the one caller that ends the share.
  [[nodiscard]] bool take_registration() noexcept { return registered_.exchange(false); }
  // Takes the takeover-issued flag (clearing it).
  [[nodiscard]] bool take_takeover_issued() noexcept { return takeover_issued_.exchange(false); }

private:
  std::shared_ptr<const ShareServices> services_;
  ShareOwnerKey owner_;
  mutable std::atomic<std::shared_ptr<ShareSpool>> spool_;
  SessionHandle session_;
  std::atomic<bool> registered_{true};
  std::atomic<bool> takeover_issued_{false};
  std::atomic<bool> spool_released_{false};
};

[[nodiscard]] std::expected<ShareSessionHandle, ShareError>
open_share_session(std::shared_ptr<const ShareServices> services, const SessionHandle& session,
                   ShareOwnerKey owner);
[[nodiscard]] std::expected<ShareSessionHandle, ShareError>
open_login_share(std::shared_ptr<const ShareServices> services, const SessionHandle& session,
                 std::string_view user_name);

[[nodiscard]] std::expected<ShareWriterReplyReceiver, ShareError>
submit_end_session(const ShareSessionHandle& handle);
[[nodiscard]] std::expected<ShareWriterReplyReceiver, ShareError>
submit_hold_session(const ShareSessionHandle& handle);
[[nodiscard]] std::expected<ShareWriterReplyReceiver, ShareError>
end_share_session(ShareSessionHandle& handle);

[[nodiscard]] std::expected<bool, ShareError> withdraw_share_session(ShareSessionHandle& handle);

[[nodiscard]] boost::asio::awaitable<void> watch_session_cleanup(ShareWriterReplyReceiver reply);

} // namespace kestrum
