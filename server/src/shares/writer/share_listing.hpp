#pragma once

// Two small pieces of the share catalogue that writer steps and share tasks read and
// write: a session's listing and the content roots of shared files.
//
// Listing: the number, total size and fingerprint of the files that a session's client
// declared, kept in the session's share_sessions row (listing_files, listing_bytes,
// listing_fingerprint: all NULL, or all set with files and bytes never negative). The
// fingerprint is the wrapping 64-bit sum of protocol::share_entry_fingerprint over the
// listed files, so adding or removing one file moves it by that file's value; a
// ShareListingDelta collects such moves while a request runs and write_listing
// (share_writer_statements.hpp) applies it. A session without a listing keeps none.
//
// Roots: a 32-byte content root that a client may attach to each file it shares
// (shares.root, NULL when none). A file loses its root when a publication changes its
// size or media fields and when its row goes.
//
//   read_share_listing (writer connection, session key): the listing; none when the
//       columns are NULL; "negative-listing" (transaction) when files or bytes is
//       negative; "read-listing" when the query fails (classified) or no row has that
//       key (transaction).
//   attach_share_root (writer connection, session key or none, item): inside the round's
//       transaction; the status of the item (share_writer_answers.hpp): 1 without a
//       session row or a file of that name, 2 when the stored size differs from the
//       item's or is negative, else 0 with the root set on the first row of that name.
//       Failures "probe-attach", "attach-root" (classified).
//   pick_share_root (reader, session, seed): one rooted file of the session chosen by
//       the seed: the counted files with a root (an uncounted one is never offered to
//       others, so a proof of it would prove nothing), in root order (then
//       created_sequence), the (seed mod count)-th. None when the session has no row or no rooted file (the
//       second statement is then not run). Failures: select_session_key's,
//       "count-rooted", "pick-root" (classified; also when the row is missing, which a
//       round committed between the two statements can cause), "convert-root",
//       "convert-root-size" (transaction). The pick depends only on the seed and the set
//       of rooted files.
//
// All failures are ShareStepFailures with the fallback class transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "registry/session_handle.hpp"
#include "shares/catalogue/share_connection.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/catalogue/share_storage.hpp"
#include "shares/writer/share_writer_answers.hpp"

namespace kestrum {

__extension__ typedef __int128 ShareWideCount;

// Moves of a listing within one request: files, bytes (wide, so that no sum of sizes
// can overflow) and the fingerprint (wrapping).
struct ShareListingDelta {
  std::int64_t files = 0;
  ShareWideCount bytes = 0;
  std::uint64_t fingerprint = 0;

  void add_entry(std::string_view file_name, std::int64_t size) noexcept;
  void remove_entry(std::string_view file_name, std::int64_t size) noexcept;
};

[[nodiscard]] std::expected<std::optional<ShareListing>, ShareStepFailure>
read_share_listing(ShareConnection& connection, std::int64_t session_key);

[[nodiscard]] std::expected<ShareRootAttachStatus, ShareStepFailure>
attach_share_root(ShareConnection& connection, std::optional<std::int64_t> session_key,
                  const ShareRootItem& item);

struct SharePickedRoot {
  ShareRoot root{};
  std::int64_t size = 0;

  friend bool operator==(const SharePickedRoot&, const SharePickedRoot&) = default;
};

[[nodiscard]] std::expected<std::optional<SharePickedRoot>, ShareStepFailure>
pick_share_root(ShareReader& reader, const SessionHandle& session, std::uint64_t seed);

} // namespace kestrum
