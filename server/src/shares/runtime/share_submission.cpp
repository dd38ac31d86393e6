/*
 * Takes a writer request from the check before it is queued to the meaning of its reply, folding
 * refusals and failures into ShareError. The check must come before the push, because the push
 * itself looks at neither the writer's health nor the session. The receiver the push returns goes
 * to await_writer_reply, which leaves the reading of the reply to share_reply_result.
 */
#include "shares/runtime/share_submission.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace kestrum {

std::expected<void, ShareError> check_share_submission(const ShareWriterHealth& health,
                                                       ShareSessionTable& sessions,
                                                       const SessionHandle& session) {
  if (const auto failure = health.failure()) {
    return std::unexpected(ShareError(share_check_failure("submit-unhealthy", *failure)));
  }
  // Comes after the health check because passing it leaves a record in the session table; a
  // request refused for an unhealthy writer must not leave one.
  if (!sessions.admit_session_request(session)) {
    return std::unexpected(ShareError(ShareError::Kind::SessionStale));
  }
  return {};
}

std::expected<ShareWriterReplyReceiver, ShareError>
push_share_request(const ShareWriterSender& writer, const boost::asio::any_io_executor& executor,
                   ShareWriterCommand command) {
  auto [reply, receiver] = make_one_shot<ShareWriterReply>(executor);
  if (!writer.push(ShareWriterRequest{std::move(reply), std::move(command)})) {
    return std::unexpected(ShareError(ShareError::Kind::WriterQueueClosed));
  }
  return std::move(receiver);
}

std::expected<void, ShareError>
share_reply_result(const std::optional<ShareWriterReply>& reply) noexcept {
  if (!reply) {
    return std::unexpected(ShareError(ShareError::Kind::WriterQueueClosed));
  }
  switch (reply->kind) {
  case ShareWriterReply::Kind::Applied:
    return {};
  case ShareWriterReply::Kind::Stale:
    return std::unexpected(ShareError(ShareError::Kind::SessionStale));
  case ShareWriterReply::Kind::Failed:
    return std::unexpected(ShareError(reply->failure));
  }
  // Reached only by a kind outside the three cases, which is treated like a missing answer.
  return std::unexpected(ShareError(ShareError::Kind::WriterQueueClosed));
}

boost::asio::awaitable<std::expected<void, ShareError>>
await_writer_reply(ShareWriterReplyReceiver receiver) {
  const std::optional<ShareWriterReply> reply = co_await receiver.wait();
  if (!reply) {
    // A wait ended by the task's own cancellation (the service stopping) is not the
    // writer's silence: the task ends as cancelled instead of reporting a closed queue.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
  // A reply that did arrive is reported even if the task was cancelled meanwhile, since the
  // cancellation state is read only when there is none.
  co_return share_reply_result(reply);
}

} // namespace kestrum
