#pragma once

// Content roots from the session side: the requests the session driver makes about the
// 32-byte roots attached to its files (the share-holder proofs of the extension protocol).
//
// send_root_update: the submission check, then RootUpdate (Clear of one root, or Attach
// of items) with an answer slot, awaited. Applied with an empty slot is
// "root-answer-missing" (class transaction); stale, failed and unanswered requests are
// their ShareErrors.
// remove_share_root: Clear; the writer takes the root off every file of the session that
// has it and answers whether any file had it. An answer of another kind is
// "remove-root-answer" (class transaction).
// pick_rooted_share: one counted rooted file of the session chosen by `seed` (pick_share_root,
// share_listing.hpp) on the blocking-work pool with a reader; none when the session has
// no rooted file; a reader or read failure is its ShareError, a job that failed
// "share-writer-task-failed".
// random_index_below: an index drawn uniformly from [0, n) with the system's random
// source (redrawn above the largest multiple of n); none for n = 0 or when the source
// fails.
//
// Any thread; the awaiting runs on the caller's executor.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "registry/session_handle.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/runtime/share_services.hpp"
#include "shares/writer/share_listing.hpp"
#include "shares/writer/share_writer_answers.hpp"
#include "shares/writer/share_writer_request.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<std::expected<ShareRootUpdateAnswer, ShareError>>
send_root_update(ShareRuntimeHandle runtime, SessionHandle session,
                 std::variant<share_command::RootClear, share_command::RootAttach> change);

[[nodiscard]] boost::asio::awaitable<std::expected<bool, ShareError>>
remove_share_root(ShareRuntimeHandle runtime, SessionHandle session, ShareRoot root);

[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<SharePickedRoot>, ShareError>>
pick_rooted_share(ShareRuntimeHandle runtime, SessionHandle session, std::uint64_t seed);

} // namespace kestrum
