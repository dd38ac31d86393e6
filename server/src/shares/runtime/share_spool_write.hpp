#pragma once

// What one spool write sends to the share writer, once its admission pass has run
// (share_spool.hpp runs the pass and calls send_spool_write), and the submissions it is
// made of.
//
// send_spool_write:
//   1. AddCounts with the admission's refusals and the change of the counted files and
//      bytes (signed: removals lower them), unless both are 0 and nothing was refused;
//   2. the taken operations in order: runs of Add and Remove entries as PublishChunk
//      requests of at most the chunk size ([0, 250), [250, 500), ...); a Clear as
//      RemoveAllShares, and an AttachRoots entry as RootUpdate Attach with the entry's
//      answer slot, each only after every request before it has been answered (the
//      writer requeues the continuation of a removal behind later requests, and an
//      attachment must find the files it names);
//   3. awaits every reply in order; the first failure is the write's outcome (replies
//      not awaited yet are dropped).
// Every submission here is checked (check_share_submission): an unhealthy writer or a
// stale session fails it before anything is queued.
//
// submit_publish_range splits [start, end) into chunks of the chunk size (at least 1)
// and submits them in order, appending each receiver to `receivers`; the first failure
// ends it (chunks already pushed stay queued); an empty range submits nothing.
//
// Any thread; the awaiting runs on the caller's executor.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "registry/session_handle.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/catalogue/share_identity.hpp"
#include "shares/runtime/share_services.hpp"
#include "shares/writer/share_spool_operation.hpp"
#include "shares/writer/share_writer_request.hpp"

namespace kestrum {

[[nodiscard]] std::expected<ShareWriterReplyReceiver, ShareError>
submit_add_counts(const ShareRuntimeHandle& runtime, const SessionHandle& session,
                  std::vector<ShareNotAddedItem> items, std::int64_t files_delta,
                  std::int64_t bytes_delta);

[[nodiscard]] std::expected<ShareWriterReplyReceiver, ShareError>
submit_remove_all_shares(const ShareRuntimeHandle& runtime, const SessionHandle& session,
                         const ShareOwnerKey& owner);

[[nodiscard]] std::expected<ShareWriterReplyReceiver, ShareError>
submit_publish_chunk(const ShareRuntimeHandle& runtime, const SessionHandle& session,
                     const ShareOwnerKey& owner, const SharedSpoolEntries& entries,
                     std::size_t start, std::size_t end);

[[nodiscard]] std::expected<void, ShareError>
submit_publish_range(const ShareRuntimeHandle& runtime, const SessionHandle& session,
                     const ShareOwnerKey& owner, const SharedSpoolEntries& entries,
                     std::size_t chunk_size, std::size_t start, std::size_t end,
                     std::vector<ShareWriterReplyReceiver>& receivers);

// The change of the counted files and bytes of one write.
struct ShareCountDelta {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

[[nodiscard]] boost::asio::awaitable<std::expected<void, ShareError>>
send_spool_write(ShareRuntimeHandle runtime, SessionHandle session, ShareOwnerKey owner,
                 std::size_t chunk_size, std::vector<ShareNotAddedItem> refusals,
                 ShareCountDelta delta, SharedSpoolEntries entries);

} // namespace kestrum
