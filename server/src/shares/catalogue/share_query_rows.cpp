/*
 * Decodes the current row of a share statement into plain structs, checking each value before it
 * is converted. The two row readers walk the columns by fixed position and hand the media, session
 * and root columns to helpers; the first column that fails ends the read. SQLite errors and values
 * of the wrong form both come back as a ShareStepFailure with the caller's step name. The readers
 * neither step nor reset the statement, so the caller must have stepped it onto a row.
 */
#include "shares/catalogue/share_query_rows.hpp"

#include <algorithm>
#include <limits>

#include "shares/catalogue/share_identity.hpp"

namespace kestrum {
namespace {

// Returns a bare std::unexpected so that readers with different result types can all return it
// directly. No fallback is named, so codes without a class of their own become Transaction.
std::unexpected<ShareStepFailure> row_read_failure(std::string_view step, const SqliteError& error) {
  return std::unexpected(share_sqlite_failure(step, error));
}

// Columns `first` .. `first + 3`: media class and the three optional figures.
std::expected<ShareMediaFigures, ShareStepFailure>
read_media_columns(const Statement& statement, int first, std::string_view step) {
  ShareMediaFigures media;
  auto media_class = statement.read_int64(first);
  if (!media_class) {
    return row_read_failure(step, media_class.error());
  }
  media.media_class = *media_class;
  // The order of these pointers is the column order: bitrate at first + 1, frequency at first + 2,
  // duration at first + 3. Reordering either side alone would swap figures without an error.
  std::optional<std::uint32_t>* figures[] = {&media.bitrate, &media.frequency, &media.duration};
  for (int i = 0; i < 3; ++i) {
    auto value = statement.read_optional_int64(first + 1 + i);
    if (!value) {
      return row_read_failure(step, value.error());
    }
    if (*value) {
      // The range is checked before the cast because narrowing would wrap: 4294967296 would turn
      // into 0. A NULL skips this block and leaves the figure empty, which keeps it distinct from
      // a stored 0.
      if (**value < 0 || **value > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(share_check_failure(step));
      }
      *figures[i] = static_cast<std::uint32_t>(**value);
    }
  }
  return media;
}

std::expected<std::int64_t, ShareStepFailure>
read_non_negative(const Statement& statement, int column, std::string_view step) {
  auto value = statement.read_int64(column);
  if (!value) {
    return row_read_failure(step, value.error());
  }
  // Callers cast sizes to unsigned after this check; an unchecked -1 would become
  // 18446744073709551615.
  if (*value < 0) {
    return std::unexpected(share_check_failure(step));
  }
  return *value;
}

} // namespace

std::expected<std::optional<ShareRoot>, ShareStepFailure>
read_share_root_column(const Statement& statement, int column, std::string_view step) {
  auto blob = statement.read_optional_blob_view(column);
  if (!blob) {
    return row_read_failure(step, blob.error());
  }
  if (!*blob) {
    return std::optional<ShareRoot>();
  }
  ShareRoot root{};
  // The copy below takes 32 bytes whatever the blob holds, so the length must match first. A
  // shorter blob would be read past its end, and a longer one cut to a wrong root.
  if ((*blob)->size() != root.size()) {
    return std::unexpected(share_check_failure(step));
  }
  std::copy_n(reinterpret_cast<const std::uint8_t*>((*blob)->data()), root.size(), root.begin());
  return std::optional<ShareRoot>(root);
}

std::expected<SessionHandle, ShareStepFailure>
read_share_session_columns(const Statement& statement, int column, std::string_view step) {
  auto instance = statement.read_blob_view(column);
  if (!instance) {
    return row_read_failure(step, instance.error());
  }
  auto generation = statement.read_blob_view(column + 1);
  if (!generation) {
    return row_read_failure(step, generation.error());
  }
  const std::optional<SessionId> id = read_share_instance(*instance);
  const std::optional<std::uint64_t> number = read_share_generation(*generation);
  // Each parser gives none for a wrong length, so an instance that is not 16 bytes or a generation
  // that is not 8 fails the row instead of yielding a partial identity.
  if (!id || !number) {
    return std::unexpected(share_check_failure(step));
  }
  return SessionHandle{*id, *number};
}

// Column layout: 0 sequence, 1 and 2 session, 3 name, 4 size, 5 to 8 media, 9 root. A change to a
// search statement's select list must keep these positions.
std::expected<ShareSearchRow, ShareStepFailure> read_share_search_row(const Statement& statement,
                                                                      std::string_view step) {
  ShareSearchRow row;
  auto sequence = read_non_negative(statement, 0, step);
  if (!sequence) {
    return std::unexpected(sequence.error());
  }
  row.created_sequence = *sequence;
  auto session = read_share_session_columns(statement, 1, step);
  if (!session) {
    return std::unexpected(session.error());
  }
  row.session = *session;
  auto name = statement.read_text_view(3);
  if (!name) {
    return row_read_failure(step, name.error());
  }
  // The assignment copies the viewed text into the row's own string, so the row stays valid after
  // the statement moves on.
  row.file_name = *name;
  auto size = read_non_negative(statement, 4, step);
  if (!size) {
    return std::unexpected(size.error());
  }
  row.size = static_cast<std::uint64_t>(*size);
  auto media = read_media_columns(statement, 5, step);
  if (!media) {
    return std::unexpected(media.error());
  }
  row.media = *media;
  auto root = read_share_root_column(statement, 9, step);
  if (!root) {
    return std::unexpected(root.error());
  }
  row.root = *root;
  return row;
}

// Column layout: 0 sequence, 1 name, 2 size, 3 to 6 media. With no session columns, all positions
// after the sequence differ from those of a search row.
std::expected<ShareBrowseRow, ShareStepFailure> read_share_browse_row(const Statement& statement,
                                                                      std::string_view step) {
  ShareBrowseRow row;
  auto sequence = read_non_negative(statement, 0, step);
  if (!sequence) {
    return std::unexpected(sequence.error());
  }
  row.created_sequence = *sequence;
  auto name = statement.read_text(1);
  if (!name) {
    return row_read_failure(step, name.error());
  }
  row.file_name = std::move(*name);
  auto size = read_non_negative(statement, 2, step);
  if (!size) {
    return std::unexpected(size.error());
  }
  row.size = static_cast<std::uint64_t>(*size);
  auto media = read_media_columns(statement, 3, step);
  if (!media) {
    return std::unexpected(media.error());
  }
  row.media = *media;
  return row;
}

} // namespace kestrum
