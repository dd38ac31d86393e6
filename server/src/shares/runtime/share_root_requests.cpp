/*
 * Sends root changes to the share writer and picks rooted files for reading. A change goes through
 * send_root_update, which checks the session, queues the request and takes the answer from a slot
 * shared with it once the reply has come; remove_share_root narrows that answer to a bool. Picking
 * a file bypasses the writer and uses a storage reader.
 */
#include "shares/runtime/share_root_requests.hpp"

#include <limits>
#include <utility>

#include <openssl/rand.h>

namespace kestrum {

boost::asio::awaitable<std::expected<ShareRootUpdateAnswer, ShareError>>
send_root_update(ShareRuntimeHandle runtime, SessionHandle session,
                 std::variant<share_command::RootClear, share_command::RootAttach> change) {
  if (auto checked = check_share_submission(runtime, session); !checked) {
    co_return std::unexpected(checked.error());
  }
  auto answer = make_share_answer_slot<ShareRootUpdateAnswer>();
  auto receiver = push_share_request(runtime.writer, runtime.executor,
                                     share_command::RootUpdate{std::move(change), answer, session});
  if (!receiver) {
    co_return std::unexpected(receiver.error());
  }
  // The reply must be awaited before the slot is read: an earlier take could find it empty and
  // report a missing answer for a change still in the queue.
  if (std::expected<void, ShareError> applied = co_await await_writer_reply(std::move(*receiver));
      !applied) {
    co_return std::unexpected(applied.error());
  }
  std::optional<ShareRootUpdateAnswer> updated = answer->take();
  if (!updated) {
    co_return std::unexpected(ShareError(share_check_failure("root-answer-missing")));
  }
  co_return std::move(*updated);
}

boost::asio::awaitable<std::expected<bool, ShareError>>
remove_share_root(ShareRuntimeHandle runtime, SessionHandle session, ShareRoot root) {
  std::variant<share_command::RootClear, share_command::RootAttach> change =
      share_command::RootClear{root};
  std::expected<ShareRootUpdateAnswer, ShareError> answer =
      co_await send_root_update(std::move(runtime), session, std::move(change));
  if (!answer) {
    co_return std::unexpected(answer.error());
  }
  const auto* cleared = std::get_if<ShareRootsCleared>(&*answer);
  if (cleared == nullptr) {
    co_return std::unexpected(ShareError(share_check_failure("remove-root-answer")));
  }
  // False is a success too: the request was applied but changed nothing.
  co_return cleared->changed;
}

boost::asio::awaitable<std::expected<std::optional<SharePickedRoot>, ShareError>>
pick_rooted_share(ShareRuntimeHandle runtime, SessionHandle session, std::uint64_t seed) {
  // The reader is opened inside the job, so both opening and reading happen on the pool's thread.
  auto pick = [storage = runtime.storage, session,
               seed]() -> std::expected<std::optional<SharePickedRoot>, ShareError> {
    auto reader = storage.reader();
    if (!reader) {
      return std::unexpected(reader.error());
    }
    auto picked = pick_share_root(*reader, session, seed);
    if (!picked) {
      return std::unexpected(ShareError(picked.error()));
    }
    return *picked;
  };
  // Without a pool the pick runs inline: it blocks the calling thread, and an exception reaches
  // the caller instead of becoming a ShareError.
  if (runtime.pool == nullptr) {
    co_return pick();
  }
  // Results are nested here: the outer one tells whether the job finished, the inner one carries
  // the reader's or the pick's own error and is returned as it stands.
  auto ran = co_await run_share_blocking(*runtime.pool, std::move(pick));
  if (!ran) {
    co_return std::unexpected(ran.error());
  }
  co_return std::move(*ran);
}

} // namespace kestrum
