/*
 * Answers catalogue questions on a reader connection: what a session shares, who holds a file, the
 * root of a held file, and which shares have a given root. Each method obtains a reader and runs
 * its query in a lambda called on the spot, which reports trouble as a ShareStepFailure naming the
 * stage. browse_read_outcome then records such a failure in the storage's health and turns it into
 * the caller's ShareError. A failure to get a reader returns earlier and does not pass through
 * that step.
 */
#include "shares/catalogue/share_browse_queries.hpp"

#include <algorithm>
#include <limits>

#include "shares/catalogue/share_identity.hpp"
#include "shares/catalogue/share_reader_queries.hpp"
#include "shares/catalogue/share_sql.hpp"
#include "shares/catalogue/share_storage.hpp"

namespace kestrum {
namespace {

using Class = ShareStorageFailureClass;

// The view does not own the bytes, so `root` has to outlive its use.
std::string_view blob_view(const ShareRoot& root) noexcept {
  return {reinterpret_cast<const char*>(root.data()), root.size()};
}

// Query results from all the methods leave through here, including failed value checks such as
// "convert-find-limit". A success passes through without touching the health record.
template <class T>
std::expected<T, ShareError> browse_read_outcome(const ShareStorage& storage,
                                                 std::expected<T, ShareStepFailure> result) {
  if (!result) {
    return std::unexpected(record_share_read_failure(*storage.health(), result.error()));
  }
  return std::move(*result);
}

} // namespace

std::expected<std::vector<ShareBrowseRow>, ShareError>
ShareStorage::browse_session(const SessionHandle& session, std::size_t limit,
                             std::int64_t after) const {
  // The local variable hides the method of the same name even in its own initializer, hence
  // `this->`. It stays in scope until the rows have been read, as the statement runs on its
  // connection.
  auto reader = this->reader();
  if (!reader) {
    return std::unexpected(reader.error());
  }
  // Kept in a named variable so that generation.view() has storage behind it while the statement
  // runs.
  const ShareGenerationBytes generation = share_generation_bytes(session.generation);
  auto rows = [&]() -> std::expected<std::vector<ShareBrowseRow>, ShareStepFailure> {
    const auto instance = as_blob(share_instance_bytes(session.id));
    // An `after` of 0 stands for no position and picks the schema's own statement with two bound
    // values; any other value picks the continuing statement and is bound as a third. Neither
    // receives the limit, which the loop below applies.
    auto statement =
        after == 0 ? share_prepare_in_steps(reader->connection(), "prepare-browse", Class::Schema,
                                            "query-browse", schema().select_session_browse,
                                            instance, as_blob(generation.view()))
                   : share_prepare_in_steps(reader->connection(), "prepare-browse", Class::Schema,
                                            "query-browse", kSelectSessionBrowseAfter, instance,
                                            as_blob(generation.view()), after);
    if (!statement) {
      return std::unexpected(statement.error());
    }
    constexpr std::string_view kRead = "read-browse";
    std::vector<ShareBrowseRow> read;
    // The size is tested before stepping, so a limit of 0 returns an empty list without reading,
    // and a limit of 2 steps at most twice. The caller gets no sign of whether further rows exist.
    while (read.size() < limit) {
      auto stepped = share_step(*statement, kRead);
      if (!stepped) {
        return std::unexpected(stepped.error());
      }
      if (!*stepped) {
        break;
      }
      auto row = read_share_browse_row(**statement, kRead);
      if (!row) {
        return std::unexpected(row.error());
      }
      read.push_back(std::move(*row));
    }
    return read;
  }();
  return browse_read_outcome(*this, std::move(rows));
}

std::expected<std::vector<SessionHandle>, ShareError>
ShareStorage::share_holders(std::string_view owner_key, std::string_view file_name) const {
  auto reader = this->reader();
  if (!reader) {
    return std::unexpected(reader.error());
  }
  auto holders = [&]() -> std::expected<std::vector<SessionHandle>, ShareStepFailure> {
    auto statement = share_prepare_in_steps(reader->connection(), "prepare-holders", Class::Schema,
                                            "query-holders", kSelectShareHolders,
                                            as_blob(owner_key), share_filename_key(file_name),
                                            file_name);
    if (!statement) {
      return std::unexpected(statement.error());
    }
    constexpr std::string_view kRead = "read-holders";
    std::vector<SessionHandle> read;
    // The callback copies each session out of the current row. It returns an expected so that an
    // unreadable row can be reported as a failure instead of being skipped. No row limit is
    // passed, so the list is as long as the query's result.
    auto each = share_each_row(
        *statement, kRead, [&](CachedStatement& row) -> std::expected<void, ShareStepFailure> {
          auto session = read_share_session_columns(*row, 0, kRead);
          if (!session) {
            return std::unexpected(session.error());
          }
          read.push_back(*session);
          return {};
        });
    if (!each) {
      return std::unexpected(each.error());
    }
    return read;
  }();
  return browse_read_outcome(*this, std::move(holders));
}

std::expected<std::optional<ShareRoot>, ShareError>
ShareStorage::holder_root(std::string_view owner_key, std::string_view file_name) const {
  auto reader = this->reader();
  if (!reader) {
    return std::unexpected(reader.error());
  }
  auto root = [&]() -> std::expected<std::optional<ShareRoot>, ShareStepFailure> {
    constexpr std::string_view kQuery = "query-holder-root";
    auto statement =
        share_prepare_in_steps(reader->connection(), "prepare-holder-root", Class::Schema, kQuery,
                               kSelectHolderRoot, as_blob(owner_key),
                               share_filename_key(file_name), file_name);
    if (!statement) {
      return std::unexpected(statement.error());
    }
    // A single step suffices: the first row is the answer and later ones are not looked at.
    auto stepped = share_step(*statement, kQuery);
    if (!stepped) {
      return std::unexpected(stepped.error());
    }
    // No row is an ordinary answer, returned as an empty optional inside a success, so callers can
    // tell it from a failed read.
    if (!*stepped) {
      return std::optional<ShareRoot>();
    }
    auto blob = share_read(*statement, kQuery, &Statement::read_blob, 0);
    if (!blob) {
      return std::unexpected(blob.error());
    }
    ShareRoot found{};
    // The size must match exactly before the copy. A longer blob would write past `found`, and a
    // shorter one would leave zero bytes at the end that look like part of a root.
    if (blob->size() != found.size()) {
      return std::unexpected(share_check_failure("convert-holder-root"));
    }
    std::copy(blob->begin(), blob->end(), reinterpret_cast<char*>(found.data()));
    return std::optional<ShareRoot>(found);
  }();
  return browse_read_outcome(*this, std::move(root));
}

std::expected<ShareSearchPage, ShareError>
ShareStorage::find_root_shares(std::string_view requester_owner_key, const ShareRoot& root,
                               std::uint64_t cursor, std::uint64_t limit) const {
  auto reader = this->reader();
  if (!reader) {
    return std::unexpected(reader.error());
  }
  auto page = [&]() -> std::expected<ShareSearchPage, ShareStepFailure> {
    // Prepared and bound separately here, with the range checks in between, so a statement that
    // cannot be prepared is reported ahead of a cursor or limit out of range.
    auto statement = reader->connection().prepare(kSelectRootShares);
    if (!statement) {
      return share_sql_failure("prepare-find-root", statement.error(), Class::Schema);
    }
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // SQLite integers are signed 64-bit. 2^63 - 1 still passes, while 2^63 would become negative
    // in the cast below and is refused.
    if (cursor > kLargest) {
      return std::unexpected(share_check_failure("convert-find-cursor"));
    }
    // The same bound matters for a limit, since SQLite takes a negative LIMIT as no limit at all.
    if (limit > kLargest) {
      return std::unexpected(share_check_failure("convert-find-limit"));
    }
    // Values are bound by position, so their order has to follow the parameters of
    // kSelectRootShares. The root's bytes belong to the caller's argument, which outlives the
    // statement.
    if (auto bound = (*statement)->bind_all(as_blob(blob_view(root)), as_blob(requester_owner_key),
                                            static_cast<std::int64_t>(cursor),
                                            static_cast<std::int64_t>(limit));
        !bound) {
      return share_sql_failure("query-find-root", bound.error());
    }
    constexpr std::string_view kRead = "read-find-root";
    ShareSearchPage found;
    auto each = share_each_row(
        *statement, kRead, [&](CachedStatement& row) -> std::expected<void, ShareStepFailure> {
          auto read = read_share_search_row(*row, kRead);
          if (!read) {
            return std::unexpected(read.error());
          }
          found.rows.push_back(std::move(*read));
          return {};
        });
    if (!each) {
      return std::unexpected(each.error());
    }
    // The cursor comes from the last row, not from a search for the largest: rows with sequences
    // 12, 15 and 19 give 19. Paging thus depends on the query's row order. An empty page keeps the
    // default cursor, and a set one does not promise that more rows follow.
    if (!found.rows.empty()) {
      found.next_cursor = found.rows.back().created_sequence;
    }
    return found;
  }();
  return browse_read_outcome(*this, std::move(page));
}

} // namespace kestrum
