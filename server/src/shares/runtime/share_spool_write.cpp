/*
 * Turns one taken batch into writer requests and waits for their replies. The count change goes
 * first, then runs of Add and Remove entries are cut into chunks, while any other entry acts as a
 * barrier: what was sent before it must be answered without failure before it is submitted. Each
 * request passes its own submission check, so a batch can end part way with earlier requests
 * already submitted.
 */
#include "shares/runtime/share_spool_write.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

namespace kestrum {
namespace {

using namespace share_command;

std::expected<ShareWriterReplyReceiver, ShareError>
submit_checked(const ShareRuntimeHandle& runtime, const SessionHandle& session,
               ShareWriterCommand command) {
  // Checked for each request, not once per batch, because the session or runtime may change while
  // send_spool_write is suspended waiting for replies.
  if (auto checked = check_share_submission(runtime, session); !checked) {
    return std::unexpected(checked.error());
  }
  return push_share_request(runtime.writer, runtime.executor, std::move(command));
}

// Awaits every receiver in order and empties the list; the first failure wins.
boost::asio::awaitable<std::expected<void, ShareError>>
await_spool_replies(std::vector<ShareWriterReplyReceiver>& receivers) {
  // Taking the list over leaves the caller's empty for the next stretch. After a failure the
  // receivers behind it are dropped without being awaited.
  std::vector<ShareWriterReplyReceiver> awaited = std::move(receivers);
  receivers.clear();
  for (ShareWriterReplyReceiver& receiver : awaited) {
    std::expected<void, ShareError> reply = co_await await_writer_reply(std::move(receiver));
    if (!reply) {
      co_return reply;
    }
  }
  co_return std::expected<void, ShareError>();
}

} // namespace

std::expected<ShareWriterReplyReceiver, ShareError>
submit_add_counts(const ShareRuntimeHandle& runtime, const SessionHandle& session,
                  std::vector<ShareNotAddedItem> items, std::int64_t files_delta,
                  std::int64_t bytes_delta) {
  return submit_checked(runtime, session,
                        AddCounts{std::move(items), session, files_delta, bytes_delta});
}

std::expected<ShareWriterReplyReceiver, ShareError>
submit_remove_all_shares(const ShareRuntimeHandle& runtime, const SessionHandle& session,
                         const ShareOwnerKey& owner) {
  return submit_checked(runtime, session, RemoveAllShares{owner, session, false});
}

std::expected<ShareWriterReplyReceiver, ShareError>
submit_publish_chunk(const ShareRuntimeHandle& runtime, const SessionHandle& session,
                     const ShareOwnerKey& owner, const SharedSpoolEntries& entries,
                     std::size_t start, std::size_t end) {
  return submit_checked(runtime, session, PublishChunk{owner, entries, session, start, end});
}

std::expected<void, ShareError>
submit_publish_range(const ShareRuntimeHandle& runtime, const SessionHandle& session,
                     const ShareOwnerKey& owner, const SharedSpoolEntries& entries,
                     std::size_t chunk_size, std::size_t start, std::size_t end,
                     std::vector<ShareWriterReplyReceiver>& receivers) {
  // A step of 0 would never move start, and the loop would not end.
  const std::size_t step = std::max<std::size_t>(chunk_size, 1);
  while (start < end) {
    // For a very large chunk size start + step could wrap around, so that case goes straight to
    // end. With start 0, end 5 and step 2 the chunks are [0,2), [2,4) and [4,5).
    const std::size_t chunk_end =
        start > std::numeric_limits<std::size_t>::max() - step ? end : std::min(start + step, end);
    auto receiver = submit_publish_chunk(runtime, session, owner, entries, start, chunk_end);
    if (!receiver) {
      return std::unexpected(receiver.error());
    }
    receivers.push_back(std::move(*receiver));
    start = chunk_end;
  }
  return {};
}

boost::asio::awaitable<std::expected<void, ShareError>>
send_spool_write(ShareRuntimeHandle runtime, SessionHandle session, ShareOwnerKey owner,
                 std::size_t chunk_size, std::vector<ShareNotAddedItem> refusals,
                 ShareCountDelta delta, SharedSpoolEntries entries) {
  std::vector<ShareWriterReplyReceiver> receivers;
  // Refusals alone are enough to send this request, even when both deltas are 0.
  if (delta.files != 0 || delta.bytes != 0 || !refusals.empty()) {
    auto counted = submit_add_counts(runtime, session, std::move(refusals), delta.files,
                                     delta.bytes);
    if (!counted) {
      co_return std::unexpected(counted.error());
    }
    receivers.push_back(std::move(*counted));
  }
  // The entries pointer is a by-value parameter kept in the coroutine frame, so this reference
  // stays valid across the awaits.
  const SpoolEntries& taken = *entries;
  std::size_t start = 0; // the first Add or Remove entry not submitted yet
  for (std::size_t index = 0; index < taken.size(); ++index) {
    const SpoolOperation& operation = taken[index];
    if (std::holds_alternative<SpoolAddEntry>(operation) ||
        std::holds_alternative<SpoolRemoveEntry>(operation)) {
      continue;
    }
    // Sends the run that ends just before the barrier. For Add, Add, Add, Clear, Add with chunk
    // size 2, index is 3: [0,2) and [2,3) go out and are awaited, the Clear follows, and start
    // becomes 4. Two barriers in a row give an empty run, and the wait then covers the first
    // barrier's reply.
    if (auto ranged = submit_publish_range(runtime, session, owner, entries, chunk_size, start,
                                           index, receivers);
        !ranged) {
      co_return std::unexpected(ranged.error());
    }
    start = index + 1;
    if (std::expected<void, ShareError> earlier = co_await await_spool_replies(receivers);
        !earlier) {
      co_return earlier;
    }
    auto submitted = [&]() -> std::expected<ShareWriterReplyReceiver, ShareError> {
      if (const auto* attach = std::get_if<SpoolAttachRootsEntry>(&operation)) {
        return submit_checked(runtime, session,
                              RootUpdate{RootAttach{attach->items}, attach->answer, session});
      }
      return submit_remove_all_shares(runtime, session, owner);
    }();
    if (!submitted) {
      co_return std::unexpected(submitted.error());
    }
    receivers.push_back(std::move(*submitted));
  }
  // The run after the last barrier, or the whole batch when there was none. That barrier's reply
  // is still in receivers, so its failure comes out of the final wait.
  if (auto ranged = submit_publish_range(runtime, session, owner, entries, chunk_size, start,
                                         taken.size(), receivers);
      !ranged) {
    co_return std::unexpected(ranged.error());
  }
  co_return co_await await_spool_replies(receivers);
}

} // namespace kestrum
