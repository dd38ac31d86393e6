#pragma once

// What the share catalogue's reads give back, and the readers of the rows that the
// search and browse statements return.
//
// A search row (the search base statement and every search built on it, and the root
// search): created_sequence (at least 0), the owning session's identity (a 16-byte
// instance and an 8-byte big-endian generation), the file name, its size (at least 0),
// its media class, bitrate, frequency and duration (each NULL or 0 to 4294967295) and
// its root (NULL or exactly 32 bytes). A browse row has the same columns without the
// session and the root. A value outside those forms fails the read with the step the
// caller names (class transaction); a SQLite failure while reading is classified as
// usual (share_error.hpp).
//
// Visible totals are a session's files and bytes net of its duplicates, each at least 0.
//
// Plain values; the readers run on the thread that owns the statement's connection.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/sqlite/sqlite.hpp"
#include "registry/session_handle.hpp"
#include "registry/share_count_source.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/catalogue/share_identity.hpp"

namespace kestrum {

using ShareVisibleTotals = ShareFigures;
using ShareTotalsBySession = ShareFiguresByHandle;

// Blocked (uncounted) files per session instance, over all its generations.
using ShareBlockedCounts = std::map<SessionId, std::uint64_t>;

// The content roots a user's sessions offer, and which other sessions hold them.
struct ShareRootSize {
  ShareRoot root{};
  std::uint64_t size = 0;
  friend bool operator==(const ShareRootSize&, const ShareRootSize&) = default;
};
struct ShareRootHolder {
  ShareRoot root{};
  SessionHandle holder;
  friend bool operator==(const ShareRootHolder&, const ShareRootHolder&) = default;
};
struct ShareRootSet {
  std::vector<ShareRootSize> roots;     // ascending byte order of the root, one per root
  std::vector<ShareRootHolder> holders; // in the order the rows were read
  friend bool operator==(const ShareRootSet&, const ShareRootSet&) = default;
};

struct ShareMediaFigures {
  std::int64_t media_class = 0;
  std::optional<std::uint32_t> bitrate;
  std::optional<std::uint32_t> frequency;
  std::optional<std::uint32_t> duration;
  friend bool operator==(const ShareMediaFigures&, const ShareMediaFigures&) = default;
};

struct ShareBrowseRow {
  std::int64_t created_sequence = 0;
  std::string file_name;
  std::uint64_t size = 0;
  ShareMediaFigures media;
  friend bool operator==(const ShareBrowseRow&, const ShareBrowseRow&) = default;
};

struct ShareSearchRow {
  std::int64_t created_sequence = 0;
  SessionHandle session;
  std::string file_name;
  std::uint64_t size = 0;
  ShareMediaFigures media;
  std::optional<ShareRoot> root;
  friend bool operator==(const ShareSearchRow&, const ShareSearchRow&) = default;
};

// One page of search rows; `next_cursor` is the created_sequence of the last row, none
// for an empty page.
struct ShareSearchPage {
  std::vector<ShareSearchRow> rows;
  std::optional<std::int64_t> next_cursor;
  friend bool operator==(const ShareSearchPage&, const ShareSearchPage&) = default;
};

// The current row of a search statement (ten columns, as above).
[[nodiscard]] std::expected<ShareSearchRow, ShareStepFailure>
read_share_search_row(const Statement& statement, std::string_view step);
// The current row of the browse statement (seven columns).
[[nodiscard]] std::expected<ShareBrowseRow, ShareStepFailure>
read_share_browse_row(const Statement& statement, std::string_view step);

// Column `column` as a 32-byte root; none for NULL.
[[nodiscard]] std::expected<std::optional<ShareRoot>, ShareStepFailure>
read_share_root_column(const Statement& statement, int column, std::string_view step);
// Columns `column` and `column + 1` as a session's instance and generation blobs.
[[nodiscard]] std::expected<SessionHandle, ShareStepFailure>
read_share_session_columns(const Statement& statement, int column, std::string_view step);

} // namespace kestrum
