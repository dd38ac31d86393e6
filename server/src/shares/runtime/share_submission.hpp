#pragma once

// Submitting to the share writer, as every share task does it: the check before a
// request is queued, and what a reply means.
//
// check_share_submission: a writer whose health is no longer 7 refuses at once with the
// Storage failure {"submit-unhealthy", its class} (so the id is the class's, for example
// "share-storage-io"); a session that is not current in the live-session table with
// "share-session-stale". Nothing is queued in either case. A check that passes records in
// the table that the session has asked the writer for something, so its end is sent to
// the writer (ShareSessionTable::admit_session_request). EndSession and HoldSession are
// pushed without the check (their session has left the table already).
//
// push_share_request queues a command with a new one-shot reply and answers the reply's
// receiver; a closed queue drops the command and answers "share-writer-queue-closed".
//
// share_reply_result / await_writer_reply: Applied is success; Stale is
// "share-session-stale"; Failed is the Storage failure of its class and step; a reply
// channel closed unanswered (the writer ended with the request still queued) is
// "share-writer-queue-closed", as is a push to a closed queue. A wait that the awaiting
// task's cancellation ends throws operation_aborted instead (the task ends as cancelled,
// so a share task stopped at shutdown reports nothing).
//
// Thread-safe; await_writer_reply runs on the caller's executor.

#include <expected>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "registry/session_handle.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/writer/share_session_table.hpp"
#include "shares/writer/share_writer_health.hpp"
#include "shares/writer/share_writer_queue.hpp"
#include "shares/writer/share_writer_request.hpp"

namespace kestrum {

[[nodiscard]] std::expected<void, ShareError>
check_share_submission(const ShareWriterHealth& health, ShareSessionTable& sessions,
                       const SessionHandle& session);

[[nodiscard]] std::expected<ShareWriterReplyReceiver, ShareError>
push_share_request(const ShareWriterSender& writer, const boost::asio::any_io_executor& executor,
                   ShareWriterCommand command);

[[nodiscard]] std::expected<void, ShareError>
share_reply_result(const std::optional<ShareWriterReply>& reply) noexcept;

[[nodiscard]] boost::asio::awaitable<std::expected<void, ShareError>>
await_writer_reply(ShareWriterReplyReceiver receiver);

} // namespace kestrum
