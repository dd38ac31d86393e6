#pragma once

// The share writer batch's single statements over sessions and chunks of rows. Each
// runs on the writer connection inside the round's open transaction, through the
// connection's statement cache, and fails with its step id (below) and the class of
// classify_sqlite_failure with the fallback transaction.
//
// A chunk is the rows of one session with cursor < created_sequence <= bound, at most
// 1000 of them: find_chunk_bound answers the created_sequence of the 1000th row after
// the cursor, or the largest signed 64-bit value when fewer rows follow. The cursor
// before a session's first row is kShareCursorStart.
//
//   select_session_key      "select-session-key"  the session's row id, or none
//   find_chunk_bound        "chunk-bound"
//   probe_siblings          "probe-siblings"      whether the owner has another session row
//   count_chunk_duplicates  "chunk-duplicates"    counted duplicate files and bytes
//   delete_chunk_returning  "remove-chunk"        deletes the chunk; the (name, size) pairs
//   delete_chunk            "remove-chunk"
//                           both unindex the chunk's names first through `words`
//                           ("unindex-share-words", share_word_index.hpp)
//   session_rows_remain     (the caller's step)   whether the session has a file row left
//   delete_session_row      (the caller's step)   deletes the session row
//   clear_root              "remove-root"         the session's files with that root lose it;
//                                                 true when at least one file had it
//   probe_share_row         (the caller's step)   a session's row of one file name, found by
//                                                 its hash and compared by the name itself

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registry/session_handle.hpp"
#include "shares/catalogue/share_connection.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/writer/share_word_index.hpp"
#include "shares/catalogue/share_identity.hpp"
#include "shares/writer/share_writer_answers.hpp"

namespace kestrum {

// Chunks hold at most this many rows.
inline constexpr std::int64_t kShareChunkRows = 1000;

[[nodiscard]] std::expected<std::optional<std::int64_t>, ShareStepFailure>
select_session_key(ShareConnection& connection, const SessionHandle& session);

[[nodiscard]] std::expected<std::int64_t, ShareStepFailure>
find_chunk_bound(ShareConnection& connection, std::int64_t session_key, std::int64_t cursor);

// `session_key` 0 when the session has no row yet.
[[nodiscard]] std::expected<bool, ShareStepFailure>
probe_siblings(ShareConnection& connection, std::string_view owner_key, std::int64_t session_key);

struct ShareChunkDuplicates {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};
[[nodiscard]] std::expected<ShareChunkDuplicates, ShareStepFailure>
count_chunk_duplicates(ShareConnection& connection, std::int64_t session_key, std::int64_t bound);

struct ShareDeletedRow {
  std::string file_name;
  std::int64_t size = 0;
};
[[nodiscard]] std::expected<std::vector<ShareDeletedRow>, ShareStepFailure>
delete_chunk_returning(ShareConnection& connection, ShareWordIndexWriter& words,
                       std::int64_t session_key, std::int64_t bound);

[[nodiscard]] std::expected<void, ShareStepFailure>
delete_chunk(ShareConnection& connection, ShareWordIndexWriter& words, std::int64_t session_key,
             std::int64_t bound);

[[nodiscard]] std::expected<bool, ShareStepFailure>
session_rows_remain(ShareConnection& connection, std::string_view step, std::int64_t session_key);

[[nodiscard]] std::expected<void, ShareStepFailure>
delete_session_row(ShareConnection& connection, std::string_view step, std::int64_t session_key);

struct ShareRowProbe {
  std::int64_t created_sequence = 0;
  std::int64_t counted = 0;
  std::int64_t size = 0;
  std::int64_t duplicate = 0;
};
[[nodiscard]] std::expected<std::optional<ShareRowProbe>, ShareStepFailure>
probe_share_row(ShareConnection& connection, std::string_view step, std::int64_t session_key,
                std::string_view file_name);

[[nodiscard]] std::expected<bool, ShareStepFailure>
clear_root(ShareConnection& connection, std::int64_t session_key, const ShareRoot& root);

} // namespace kestrum
