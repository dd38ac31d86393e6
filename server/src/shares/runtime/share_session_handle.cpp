#include "shares/runtime/share_session_handle.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "registry/session_record.hpp"
#include "shares/runtime/share_hold_task.hpp"

namespace kestrum {
namespace {

// Removes the session from the live-session table and releases its spool; true when the
// writer should hear of the end: it is not shutting down, and the session either asked it
// for something or holds a takeover token. One that did neither has nothing in the
// catalogue, and sparing its end keeps a writer round and two pool hops off every logout
// of a user who never shared.
bool leave_live_sessions(ShareSessionHandle& handle) {
  const ShareRuntimeHandle& runtime = handle.runtime();
  const ShareSessionTable::Removal removal =
      runtime.shared.sessions->remove_session_entry_if_current(handle.session());
  handle.release_session_spool();
  if (runtime.shared.shutdown->load()) {
    return false;
  }
  return removal != ShareSessionTable::Removal::Untouched || handle.takeover_issued();
}

} // namespace

ShareSessionHandle::ShareSessionHandle(std::shared_ptr<const ShareServices> services,
                                       ShareOwnerKey owner, SessionHandle session)
    : services_(std::move(services)), owner_(std::move(owner)), session_(session) {}

ShareSessionHandle::ShareSessionHandle(ShareSessionHandle&& other) noexcept
    : services_(other.services_), owner_(std::move(other.owner_)),
      spool_(other.spool_.exchange(nullptr)), session_(other.session_),
      registered_(other.registered_.exchange(false)),
      takeover_issued_(other.takeover_issued_.exchange(false)),
      spool_released_(other.spool_released_.load()) {}

std::shared_ptr<ShareSpool> ShareSessionHandle::spool() const {
  std::shared_ptr<ShareSpool> current = spool_.load();
  if (current) {
    return current;
  }
  auto made = std::make_shared<ShareSpool>(
      services_->runtime, owner_, session_,
      ShareSpool::Settings{services_->chunk_size, services_->flush_delay,
                           services_->spool_backlog_limit});
  if (!spool_.compare_exchange_strong(current, made)) {
    return current; // another task made it first
  }
  // A release that ran before the spool was in place found none: this one is released
  // here (a release that saw it too does no harm, as a release is idempotent).
  if (spool_released_.load()) {
    release_spool(*made);
  }
  return made;
}

void ShareSessionHandle::release_session_spool() {
  spool_released_.store(true);
  if (const std::shared_ptr<ShareSpool> made = spool_.load()) {
    release_spool(*made);
  }
}

ShareSessionHandle::~ShareSessionHandle() {
  if (!take_registration() || !leave_live_sessions(*this)) {
    return;
  }
  // The answer is not awaited: nobody is left to hear of it.
  if (auto ended = end_share_session(*this); !ended) {
    DiagnosticLine("KESTRUM_SHARE_ABANDONED_CLEANUP_FAILED")
        .field("error_id", share_error_id(ended.error()))
        .emit();
  }
}

std::expected<ShareSessionHandle, ShareError>
open_share_session(std::shared_ptr<const ShareServices> services, const SessionHandle& session,
                   ShareOwnerKey owner) {
  const ShareRuntimeHandle& runtime = services->runtime;
  if (runtime.shared.health->failure()) {
    return std::unexpected(ShareError(ShareError::Kind::WriterTaskFailed));
  }
  if (!runtime.writer.is_open()) {
    return std::unexpected(ShareError(ShareError::Kind::WriterQueueClosed));
  }
  if (!runtime.shared.sessions->register_session_entry(session)) {
    return std::unexpected(ShareError(ShareError::Kind::SessionStale));
  }
  return ShareSessionHandle(std::move(services), std::move(owner), session);
}

std::expected<ShareSessionHandle, ShareError>
open_login_share(std::shared_ptr<const ShareServices> services, const SessionHandle& session,
                 std::string_view user_name) {
  return open_share_session(std::move(services), session,
                            make_share_owner_key(nick_key(user_name)));
}

std::expected<ShareWriterReplyReceiver, ShareError>
submit_end_session(const ShareSessionHandle& handle) {
  const ShareRuntimeHandle& runtime = handle.runtime();
  return push_share_request(runtime.writer, runtime.executor,
                            share_command::EndSession{handle.owner(), handle.session()});
}

std::expected<ShareWriterReplyReceiver, ShareError>
submit_hold_session(const ShareSessionHandle& handle) {
  const ShareRuntimeHandle& runtime = handle.runtime();
  return push_share_request(
      runtime.writer, runtime.executor,
      share_command::HoldSession{handle.owner(), handle.session(), handle.hold()});
}

std::expected<ShareWriterReplyReceiver, ShareError> end_share_session(ShareSessionHandle& handle) {
  if (!handle.take_takeover_issued()) {
    return submit_end_session(handle);
  }
  auto held = submit_hold_session(handle);
  if (!held) {
    return held;
  }
  auto make_hold_task = [runtime = handle.runtime(), hold = handle.hold(),
                         owner = handle.owner(),
                         session = handle.session()](boost::asio::any_io_executor) mutable {
    return run_hold_task(std::move(runtime), hold, std::move(owner), session);
  };
  (void)spawn_share_task(handle.runtime(), "share-hold", std::move(make_hold_task));
  return held;
}

std::expected<bool, ShareError> withdraw_share_session(ShareSessionHandle& handle) {
  if (!handle.take_registration()) {
    return false;
  }
  if (!leave_live_sessions(handle)) {
    return false;
  }
  auto ended = end_share_session(handle);
  if (!ended) {
    return std::unexpected(ended.error());
  }
  auto make_watch = [reply = std::move(*ended)](boost::asio::any_io_executor) mutable {
    return watch_session_cleanup(std::move(reply));
  };
  (void)spawn_share_task(handle.runtime(), "share-session-cleanup", std::move(make_watch));
  return true;
}

boost::asio::awaitable<void> watch_session_cleanup(ShareWriterReplyReceiver reply) {
  const std::expected<void, ShareError> ended = co_await await_writer_reply(std::move(reply));
  if (!ended) {
    DiagnosticLine("KESTRUM_SHARE_SESSION_CLEANUP_FAILED")
        .field("error_id", share_error_id(ended.error()))
        .emit();
  }
}

} // namespace kestrum
