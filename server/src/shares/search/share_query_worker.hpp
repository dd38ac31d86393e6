#pragma once

// The tasks that answer one search (message 200), one browse (211) or one extension
// hash find (9274) from the share catalogue, one task per request, streaming framed
// lines into the request's reply queue.
//
// Search (run_share_search_worker, clauses already split into words):
//   the total is MAX_RESULTS capped by the search result limit (the limit alone without
//   MAX_RESULTS); the watermark is read once (a failure reads 0 and writes
//   "KESTRUM_SHARE_SEARCH_DEGRADED"); pages ask for what is still owed, at most
//   kShareQueryPageRows rows and then at most kShareQueryMaxPageRows, and follow the
//   cursor while a page comes back full with a growing cursor, so the first lines leave
//   after one small read and the rest follow page by page (the rows and their order are
//   those of one large page); the read after the first page, when it owes at least
//   kShareSplitReadRows and no other search is streaming, runs as two reads at once
//   below and above the sequence where the first page's density puts half of what is
//   owed (the upper half's rows follow only when the lower half came back short). Each
//   row: the owner
//   (lookup_share_holder; gone: skipped), the requester's own files, LINESPEED
//   filters, the firewall pairing, the per-owner cap, the file name's encodability (a
//   name the requester's CP932 cannot hold is skipped silently), then a 201 line
//   (another encoding failure writes "KESTRUM_SHARE_SEARCH_ROW_SKIPPED"), followed in
//   the same item, for a requester that takes hash proofs, by the hash proof line of
//   the file's root: the row's own, else for an owner on several terminals the one the
//   catalogue records for the owner's file (holder_root; a failure writes
//   "KESTRUM_SEARCH_DEGRADED error_id=share-holder-root" and the line goes without);
//   a proof line that cannot be framed skips the row. What a line
//   shows of its owner is taken once per owner per search. Lines go into the reply
//   queue in batches (kShareReplyBatchLines lines back to back in one item, and the
//   rest of each page); just before a batch is queued its owners' alive cells are read,
//   and a line whose owner has gone meanwhile is dropped; only queued lines count. A
//   failed page writes "KESTRUM_SHARE_SEARCH_DEGRADED" and ends the search. The end is
//   one empty 202, in an item of its own.
// Browse (run_share_browse_worker): the target's sessions' files, session by session,
//   each read in pages as the search reads them (never split); the first rows up to the
//   browse maximum (none when it is off or for Elite and Console requesters), as 212 lines
//   batched as the search's while the target is logged in (a batch found gone is dropped
//   and ends the lines), then 213 with the target's nick and address (0 below
//   Moderator). An offline target gets one 213 with the nick as typed.
// Hash find (run_xkp_hash_find_worker): every file named like one with the root, of
//   other owners, as 9275 "result" lines under the search result limit, the per-owner cap
//   and the firewall pairing, batched as the search's; then "end <root hex> <lines
//   queued>".
//
// Final frames (202, 213, the hash find's end) go out only while the requester's session
// is still the one that asked; a closed reply queue (the requester left) stops rows and
// drops the final frame. `on_completed` (may be empty) is told the lines sent of each
// finished search and browse, for the operation events and the activity counters.
// Coroutines on any executor; catalogue reads run on the blocking pool. The job owns its
// state; the registry and the pool must outlive the task.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/bounded_queue.hpp"
#include "core/user_level.hpp"
#include "protocol/shares/search_query.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"
#include "shares/catalogue/share_identity.hpp"
#include "shares/search/share_holder_lookup.hpp"
#include "shares/search/share_result_lines.hpp"

namespace kestrum {

using ShareReplyQueue = BoundedQueue<protocol::SharedBytes>;
inline constexpr std::size_t kShareReplyQueueCapacity = 64;
// Rows of the first catalogue read of a search, browse or hash find; each further read
// asks for what is still owed, up to kShareQueryMaxPageRows. The first lines leave after
// one small read, and a long answer costs few reads: each read starts its statement
// again, which costs a word search about as much as some hundred rows.
inline constexpr std::uint64_t kShareQueryPageRows = 256;
inline constexpr std::uint64_t kShareQueryMaxPageRows = 16384;
// A search that still owes at least this many rows after its first page reads them in
// two halves at once (split at the sequence the first page's density gives half of them),
// the upper half asking for its half and 1/kShareSplitMarginShare of what is owed more.
// Fewer rows are not worth the second statement start.
inline constexpr std::uint64_t kShareSplitReadRows = 2048;
inline constexpr std::uint64_t kShareSplitMarginShare = 8;
// Result lines of a search or hash find travel in batches: one reply queue item holds
// up to this many framed lines back to back (never the end frame), and a batch leaves
// early at the end of each page, so the first lines wait for one page only.
inline constexpr std::size_t kShareReplyBatchLines = 32;

struct ShareQueryLimits {
  std::uint64_t search_results = 10000;
  bool per_owner_cap_enabled = true;
  std::uint64_t per_owner_cap = 1000;
  std::uint64_t browse_max = 1000;
  bool browse_unlimited = false;
};

struct ShareQueryRequester {
  SessionHandle handle;
  std::string nick;
  UserLevel level = UserLevel::User;
  std::uint16_t data_port = 0;
  std::optional<Ipv4Octets> advertised;
  std::optional<Ipv4Octets> public_ipv4;
  bool utf8 = true;
  std::size_t max_payload = 2048;
  // The session takes a hash proof line (9275 "hash <root hex>") after each search
  // result whose file has a known root.
  bool hash_proof = false;
  // A user behind a server link: there is no session of this server to confirm, so final
  // frames go out as long as the reply queue is open.
  bool remote = false;
};

enum class ShareQueryKind : std::uint8_t { Search, Browse };
using ShareQueryCompletion = std::function<void(ShareQueryKind, std::uint64_t sent)>;

struct ShareQueryJob {
  ShareQuerySources sources;
  ShareQueryRequester requester;
  ShareQueryLimits limits;
  std::shared_ptr<ShareReplyQueue> replies;
  ShareQueryCompletion on_completed;
};

[[nodiscard]] boost::asio::awaitable<void>
run_share_search_worker(ShareQueryJob job, std::vector<protocol::SearchClause> clauses);
[[nodiscard]] boost::asio::awaitable<void> run_share_browse_worker(ShareQueryJob job,
                                                                   std::string target_nick);
[[nodiscard]] boost::asio::awaitable<void> run_xkp_hash_find_worker(ShareQueryJob job, ShareRoot root);

// Whether a row of `owner` may be offered to `requester`: always when either has a data
// port; both firewalled, when either advertised address is absent or 0, or when both
// public addresses are known and differ.
[[nodiscard]] bool share_firewall_pairing_allows(const ShareQueryRequester& requester,
                                                 const UserProfile& owner) noexcept;

// What a result line shows of a live session.
[[nodiscard]] ShareResultOwner share_result_owner(const UserProfile& profile);

} // namespace kestrum
