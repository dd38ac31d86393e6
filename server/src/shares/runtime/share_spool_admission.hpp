#pragma once

// Spool admission: the pass every batch of a session's spooled operations goes through
// before anything reaches the share writer (admit_spool_operations). It decides which
// additions the share caps admit, computes the session's new counts, moves the
// runtime-wide admitted file count, marks refused additions and names the first refused
// file of each cap.
//
// Session counts (ShareSessionCounts): the session's counted files and their bytes, and
// its known entries (files stored or admitted, counted or not). The spool keeps them; the
// pass takes them and returns the new ones.
//
// The pass, operation by operation (Clear, Remove and Add; roots are passed over):
//   - the state of a name is the pass's own memory of it, else, while the session has
//     known entries and a catalogue row, its stored row (probed once per name: counted
//     or not, with its size), else a new file;
//   - Clear drops the session's counted files from the admitted count (never below 0),
//     zeroes the counts, forgets the memory and stops probing;
//   - Remove of a counted file takes its file, size and known entry off and lowers the
//     admitted count; of an uncounted one its known entry; of a new one nothing;
//   - Add replacing a counted file takes the old file and size off first (and lowers the
//     admitted count when the new one is not counted); replacing an uncounted one raises
//     the admitted count when the new one is counted; neither is ever refused. A new file
//     is refused by the user's cap (UserCap) when the session holds that many counted
//     files already; else by the server's total cap (ServerCap) when the admitted count
//     cannot be raised below the cap by compare-and-swap (counted) or already reached it
//     (not counted). An admitted new file is one more known entry; an admitted counted
//     file adds its file and size.
//   - A refused Add gets its refused flag, loses its name to the refusal list (the first
//     of each kind is kept, later names dropped) and changes no count.
// Failures: "probe-spool-share" (the probe, classified, fallback transaction),
// "convert-share-size" (a negative stored size), "negative-spool-count" (a removal or
// replacement below 0: the counts given do not match the stored rows), and the failures of
// taking the reader and of select_session_key, unchanged. A failure ends the pass; the
// admitted count keeps the moves made before it.
//
// Blocking (it may read the catalogue): runs on the blocking-work pool. Passes of many
// sessions may run at once: the admitted count is only moved atomically, and a counted
// file is admitted only by the compare-and-swap that raises it from below the cap, so the
// server's cap is never passed.

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "registry/session_handle.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/catalogue/share_storage.hpp"
#include "shares/writer/share_spool_operation.hpp"
#include "shares/writer/share_writer_request.hpp"

namespace kestrum {

struct ShareSessionCounts {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t known = 0;

  friend bool operator==(const ShareSessionCounts&, const ShareSessionCounts&) = default;
};

struct SpoolAdmission {
  std::vector<ShareNotAddedItem> refusals; // at most one per kind, in refusal order
  ShareSessionCounts counts;
};

[[nodiscard]] std::expected<SpoolAdmission, ShareError>
admit_spool_operations(const ShareStorage& storage, const SessionHandle& session,
                       std::span<SpoolOperation> operations, const ShareCaps& caps,
                       ShareSessionCounts counts, std::atomic<std::uint64_t>& admitted_files);

// Lowers `count` by `amount`, never below 0.
void share_saturating_release(std::atomic<std::uint64_t>& count, std::uint64_t amount) noexcept;

} // namespace kestrum
