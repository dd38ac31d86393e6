#pragma once

// What one round of the share writer works with while it applies its requests
// (share_writer_batch.hpp): the writer's shared values (ShareBatchContext) and what each
// applied request yields (ShareRequestOutcome), which the statements of the round add
// to as they run.
//
// Everything here is used by the writer thread only, except the shared values that the
// context points at (health, counters, observer), which are thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "registry/session_handle.hpp"
#include "shares/catalogue/share_connection.hpp"
#include "shares/catalogue/share_identity.hpp"
#include "shares/writer/share_observer.hpp"
#include "shares/writer/share_publication_counters.hpp"
#include "shares/writer/share_writer_health.hpp"
#include "shares/writer/share_name_keys.hpp"
#include "shares/writer/share_word_index.hpp"
#include "shares/writer/share_writer_request.hpp"

namespace kestrum {

// The wall clock in UNIX milliseconds, as the catalogue stores times.
using ShareMillisClock = std::function<std::int64_t()>;

// Milliseconds since 1970-01-01 UTC: 0 before 1970, the largest signed 64-bit value when
// the time would not fit.
[[nodiscard]] inline std::int64_t unix_millis_now() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    return 0;
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return millis < 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(millis);
}

// One session's count row after a request: present with its visible files, or removed.
struct ShareCountChange {
  SessionHandle session;
  bool present = false;
  std::uint64_t visible_files = 0; // when present

  friend bool operator==(const ShareCountChange&, const ShareCountChange&) = default;
};

// What applying one request yields.
struct ShareRequestOutcome {
  // Change of the server's visible file total caused by the request.
  std::int64_t visible_delta = 0;
  std::vector<ShareCountChange> count_changes;
  // An owner whose other sessions must relearn their counts (none: null).
  ShareOwnerKey owner_copy;
  // AddCounts: the not-added notices, for `notice_session`.
  std::vector<ShareNotAddedItem> not_added;
  SessionHandle notice_session;
  // A request queued after the round in this request's place (RemoveAllShares or
  // PromoteChunk); it takes over the request's reply.
  std::optional<ShareWriterCommand> continuation;
};

// Per session, which not-added notice kinds it was told of (bit 0: ServerCap, bit 1:
// UserCap). Kept for the writer's life; a session's entry goes when it ends or is held.
using ShareNoticeMarks = std::unordered_map<SessionHandle, std::uint8_t, SessionHandleHash>;

struct ShareBatchContext {
  ShareConnection& connection;
  ShareWriterHealth& health;
  SharePreviewRowCounter& preview;
  ShareMutationSequence& mutations;
  ShareNoticeMarks& marks;
  ShareObserver* observer = nullptr;
  ShareMillisClock clock;
  // The word index's queue and backlog, kept across rounds.
  ShareWordIndexWriter words{};
  // Each publishing session's filename keys, kept across rounds.
  ShareNameKeyCache name_keys{};
};

} // namespace kestrum
