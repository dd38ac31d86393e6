/*
 * Keeps a session's declared listing and the content roots of its files in step with the
 * catalogue. A request collects signed moves in a ShareListingDelta, while read_share_listing
 * returns the stored values that such moves apply to. attach_share_root writes a root only after
 * the probed row has matched the item's size, and pick_share_root later draws one of those rooted
 * rows through a reader connection. Expected misses come back as an empty optional or a status; a
 * failed statement or a value out of range comes back as a ShareStepFailure.
 */
#include "shares/writer/share_listing.hpp"

#include <algorithm>

#include "protocol/shares/share_text.hpp"
#include "shares/catalogue/share_sql.hpp"
#include "shares/writer/share_batch_statements.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kReadListing =
    "SELECT listing_files, listing_bytes, listing_fingerprint FROM share_sessions WHERE "
    "session_key=?1";
constexpr std::string_view kAttachRoot = "UPDATE shares SET root=?2 WHERE created_sequence=?1";
// Counted files only: a holder proof asks for a file others can find, and a file that is
// not counted (a blocked name, or one beyond the caps) never reaches a search result or a
// browse, so proving it is held would prove nothing anybody downloads.
constexpr std::string_view kCountRooted =
    "SELECT COUNT(*) FROM shares WHERE session_key=?1 AND root IS NOT NULL AND counted=1";
// Equal roots are possible, so created_sequence breaks the tie; without it the same offset could
// land on different rows.
constexpr std::string_view kPickRoot =
    "SELECT root, size FROM shares WHERE session_key=?1 AND root IS NOT NULL AND counted=1 "
    "ORDER BY root, created_sequence LIMIT 1 OFFSET ?2";

// A stored size below zero counts as 0 in the fingerprint.
std::uint64_t fingerprint_size(std::int64_t size) noexcept {
  // The clamp has to come before the cast: -1 cast directly would become 2^64 - 1.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
}

} // namespace

void ShareListingDelta::add_entry(std::string_view file_name, std::int64_t size) noexcept {
  files += 1;
  bytes += size;
  fingerprint = protocol::add_share_fingerprint(fingerprint, file_name, fingerprint_size(size));
}

// Undoes add_entry exactly when name and size are the same. The result is a move, not a total, so
// removing a file listed before the request leaves files at -1.
void ShareListingDelta::remove_entry(std::string_view file_name, std::int64_t size) noexcept {
  files -= 1;
  bytes -= size;
  fingerprint = protocol::remove_share_fingerprint(fingerprint, file_name, fingerprint_size(size));
}

std::expected<std::optional<ShareListing>, ShareStepFailure>
read_share_listing(ShareConnection& connection, std::int64_t session_key) {
  constexpr std::string_view kStep = "read-listing";
  auto statement = share_query_row(connection, kStep, kReadListing, session_key);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  std::optional<std::int64_t> values[3];
  for (int column = 0; column < 3; ++column) {
    auto value = share_read(*statement, kStep, &Statement::read_optional_int64, column);
    if (!value) {
      return std::unexpected(value.error());
    }
    values[column] = *value;
  }
  // One NULL column is enough to count as no listing.
  if (!values[0] || !values[1] || !values[2]) {
    return std::optional<ShareListing>();
  }
  // The fingerprint is left out of this check: it is a wrapping 64-bit sum, so its stored form may
  // well be negative.
  if (*values[0] < 0 || *values[1] < 0) {
    return std::unexpected(share_check_failure("negative-listing"));
  }
  return std::optional<ShareListing>(ShareListing{*values[0], *values[1], *values[2]});
}

std::expected<ShareRootAttachStatus, ShareStepFailure>
attach_share_root(ShareConnection& connection, std::optional<std::int64_t> session_key,
                  const ShareRootItem& item) {
  if (!session_key) {
    return ShareRootAttachStatus::NoSuchFile;
  }
  auto row = probe_share_row(connection, "probe-attach", *session_key, item.file_name);
  if (!row) {
    return std::unexpected(row.error());
  }
  if (!*row) {
    return ShareRootAttachStatus::NoSuchFile;
  }
  // The test for a negative size stands apart because a stored -1 would otherwise match an item
  // that also says -1.
  if ((*row)->size < 0 || (*row)->size != item.size) {
    return ShareRootAttachStatus::SizeMismatch;
  }
  const std::string_view root(reinterpret_cast<const char*>(item.root.data()), item.root.size());
  if (auto set = share_execute(connection, "attach-root", kAttachRoot, (*row)->created_sequence,
                               as_blob(root));
      !set) {
    return std::unexpected(set.error());
  }
  return ShareRootAttachStatus::Attached;
}

std::expected<std::optional<SharePickedRoot>, ShareStepFailure>
pick_share_root(ShareReader& reader, const SessionHandle& session, std::uint64_t seed) {
  ShareConnection& connection = reader.connection();
  auto key = select_session_key(connection, session);
  if (!key) {
    return std::unexpected(key.error());
  }
  if (!*key) {
    return std::optional<SharePickedRoot>();
  }
  auto count = share_query_int64(connection, "count-rooted", kCountRooted, **key);
  if (!count) {
    return std::unexpected(count.error());
  }
  if (*count <= 0) {
    return std::optional<SharePickedRoot>();
  }
  // The count is above zero here, so the modulo is defined and the offset stays below the count:
  // seed 10 with 4 rooted files gives offset 2, the third row.
  const auto offset = static_cast<std::int64_t>(seed % static_cast<std::uint64_t>(*count));
  constexpr std::string_view kStep = "pick-root";
  auto statement = share_query_row(connection, kStep, kPickRoot, **key, offset);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  auto root = (*statement)->read_blob(0);
  // The length must be checked before the copy below, which writes as many bytes as the blob has
  // into a fixed 32-byte root.
  if (!root || root->size() != 32) {
    return std::unexpected(share_check_failure("convert-root"));
  }
  auto size = (*statement)->read_int64(1);
  if (!size || *size < 0) {
    return std::unexpected(share_check_failure("convert-root-size"));
  }
  SharePickedRoot picked;
  std::copy(root->begin(), root->end(), picked.root.begin());
  picked.size = *size;
  return std::optional<SharePickedRoot>(picked);
}

} // namespace kestrum
