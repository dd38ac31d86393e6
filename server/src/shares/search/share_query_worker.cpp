#include "shares/search/share_query_worker.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/race.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/gates/transfer_sender_view.hpp"
#include "encoding/cp932.hpp"
#include "encoding/unicode_case.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/shares/share.hpp"
#include "shares/search/share_search_query.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

using protocol::SearchClause;
using protocol::SearchClauseKind;
using protocol::SearchComparison;

std::optional<std::uint32_t> number_of(const std::optional<Ipv4Octets>& address) {
  if (!address) {
    return std::nullopt;
  }
  return protocol_ipv4_number(*address);
}

ShareResultFile result_file(const ShareSearchRow& row) {
  return ShareResultFile{row.file_name, row.size, row.media};
}

void report_failure(std::string_view event, std::string_view text) {
  DiagnosticLine(event).field("error", text).emit();
}

// What the lines of one search or hash find show of one owner, taken once per owner per
// search: whether its rows may be offered at all, the owner's part of every line (in the
// requester's encoding), and the owner's line count, shared by its terminals.
struct ShareLineOwner {
  // The owner's terminal's alive cell (kept by the search's caches): cleared when the
  // terminal logs out, before it leaves the registry, so reading it answers "still
  // there?" without a registry call.
  const std::atomic<bool>* alive = nullptr;
  bool admitted = false;
  std::expected<std::string, ShareResultError> text;
  std::uint64_t* lines = nullptr;
  std::string_view owner_key; // kept by the search's caches
  // Found as the only terminal of its user: a row of this session needs no lookup.
  bool single_terminal = false;
};

// Appends the row's result line for its owner; false skips the row, after writing
// `skipped_event` unless the file name has no CP932 form and `quiet_cp932` is set.
bool append_row_line(std::string& frame, std::uint16_t message_type, std::string_view prefix,
                     std::string_view checksum, const ShareSearchRow& row, const ShareLineOwner& owner,
                     const ShareResultRequester& requester, std::string_view skipped_event, bool quiet_cp932) {
  if (!owner.text) {
    report_failure(skipped_event, error_text(owner.text.error()));
    return false;
  }
  const auto written = append_share_result_frame(frame, message_type, prefix, checksum, result_file(row),
                                                 *owner.text, requester);
  if (written) {
    return true;
  }
  // The owner's part is already encoded: a CP932 failure here is the file name's.
  if (!quiet_cp932 || !std::holds_alternative<encoding::Cp932Error>(written.error())) {
    report_failure(skipped_event, error_text(written.error()));
  }
  return false;
}

// Queues `frames` (whole frames back to back) as one item and empties the buffer. With
// room at once the task yields once, so the reader (on this executor, maybe) gets its
// turn and lines flow while the query goes on instead of all at the next catalogue read;
// without, it waits for room. False when the reply queue is closed (the requester left).
boost::asio::awaitable<bool> queue_frames(ShareReplyQueue& replies, std::string& frames) {
  protocol::SharedBytes item = protocol::SharedBytes::copy_of(frames);
  frames.clear();
  if (replies.try_push_or_keep(item)) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return true;
  }
  const bool queued = co_await replies.push(std::move(item));
  co_return queued;
}

// Where a search's read after its first page is split (share_query_worker.hpp); 0 for
// no split: no first page to judge the density by, too few rows owed, or a split at or
// above the watermark. The first page's rows over the sequences they span say how far
// half of what is owed reaches.
std::uint64_t split_point(std::uint64_t cursor, std::uint64_t first_rows, std::uint64_t remaining,
                          std::uint64_t watermark) {
  if (cursor == 0 || first_rows == 0 || remaining < kShareSplitReadRows || watermark <= cursor) {
    return 0;
  }
  // In 128 bits: a sequence times a row count can pass 2^64.
  __extension__ using Wide = unsigned __int128;
  const Wide reach = Wide{remaining / 2} * cursor / first_rows;
  if (reach == 0 || reach >= watermark - cursor) {
    return 0;
  }
  return cursor + static_cast<std::uint64_t>(reach);
}

// Searches streaming their rows right now. A split read spends a second pool thread,
// and sometimes its whole upper half, to shorten one search: worth it while that search
// is alone, not when other searches already keep the cores busy.
std::atomic<std::uint32_t> searches_streaming{0};

struct StreamingSearch {
  StreamingSearch() { searches_streaming.fetch_add(1, std::memory_order_relaxed); }
  ~StreamingSearch() { searches_streaming.fetch_sub(1, std::memory_order_relaxed); }
  StreamingSearch(const StreamingSearch&) = delete;
  StreamingSearch& operator=(const StreamingSearch&) = delete;
};

// A row's owner as the lookup found it: several_sessions when the user is on several
// terminals (the row's holder was chosen among them).
struct ShareRowOwner {
  ShareLineOwner* owner = nullptr;
  bool several_sessions = false;
};

// A row's owner, the counts per owner and the live-session test shared by the search and
// the hash find. The owner facts are looked up once per owner: a row whose owner is on
// one terminal finds them by its session without a registry call; a row of a user on
// several terminals asks the holder lookup, which may choose another terminal. Whether
// an owner is still there is read from its terminal's alive cell.
class ShareRowGate {
public:
  // Whether an owner's rows may be offered at all, beyond the rules every worker applies
  // (the search's link speed filters); empty: every owner may.
  using OwnerFilter = std::function<bool(const UserProfile&)>;
  // Appends the row's framed line for its owner to the buffer; false skips the row.
  using RowEncoder = std::function<bool(std::string&, const ShareSearchRow&, const ShareLineOwner&)>;
  // One page of rows after `cursor`, up to the sequence `upper` (0: no bound beyond the
  // reader's own), at most `remaining`; run on the blocking pool.
  using PageReader = std::function<std::expected<ShareSearchPage, ShareError>(
      std::uint64_t cursor, std::uint64_t upper, std::uint64_t remaining)>;

  // `hash_proofs`: each line is followed by the hash proof of its file's root, when known.
  ShareRowGate(const ShareQueryJob& job, const ShareResultRequester& requester, OwnerFilter filter,
               bool hash_proofs)
      : job_(job),
        requester_(requester),
        filter_(std::move(filter)),
        hash_proofs_(hash_proofs),
        requester_key_(encoding::unicode_lowercase(job.requester.nick)) {}

  [[nodiscard]] std::uint64_t sent() const noexcept { return sent_; }

  // Reads pages and sends their admitted rows until `total` lines are queued, the
  // requester leaves, a page fails (`degraded_event`) or a page comes back short, without
  // a next cursor or without progress. A page asks for what is still owed, the first at
  // most kShareQueryPageRows, the next ones at most kShareQueryMaxPageRows. Lines are
  // queued in batches (send_batch).
  //
  // With a `watermark` (a search's), the read after the first page is split in two at the
  // sequence where the first page's density puts half of what is owed, and both halves
  // are read at once on the pool: the lower asks for all that is owed, the upper for its
  // share and a margin. The lower half's rows go first; when it came back full the upper
  // half is dropped and the reading goes on after the lower half's last row, and when it
  // did not, the upper half's rows follow as the next page. So the rows and their order
  // are those of one read, in about half its time. Only a search streaming alone splits.
  boost::asio::awaitable<void> stream(std::uint64_t total, PageReader read, RowEncoder encode,
                                      std::string_view degraded_event, std::uint64_t watermark = 0) {
    using namespace kestrum::race_operators;
    std::optional<StreamingSearch> streaming;
    if (watermark != 0) {
      streaming.emplace();
    }
    std::uint64_t cursor = 0;
    std::uint64_t page_rows = kShareQueryPageRows;
    std::uint64_t first_rows = 0; // rows of the first page, for the split after it
    bool more = true;
    while (more && job_.replies->is_open() && sent_ < total) {
      const std::uint64_t remaining = std::min(total - sent_, page_rows);
      page_rows = kShareQueryMaxPageRows;
      const bool alone = searches_streaming.load(std::memory_order_relaxed) == 1;
      const std::uint64_t split = alone ? split_point(cursor, first_rows, remaining, watermark) : 0;
      first_rows = 0; // only the read after the first page is split
      std::uint64_t asked = remaining;
      std::expected<ShareSearchPage, ShareError> page;
      std::optional<std::expected<ShareSearchPage, ShareError>> upper;
      std::uint64_t upper_asked = 0;
      if (split != 0) {
        upper_asked = remaining / 2 + remaining / kShareSplitMarginShare;
        auto lower_job = [&read, cursor, split, asked] { return read(cursor, split, asked); };
        auto upper_job = [&read, split, upper_asked] { return read(split, 0, upper_asked); };
        auto lower_read = job_.sources.pool->run(std::move(lower_job));
        auto upper_read = job_.sources.pool->run(std::move(upper_job));
        auto [low, high] = co_await (std::move(lower_read) && std::move(upper_read));
        page = std::move(low);
        upper.emplace(std::move(high));
      } else {
        auto page_job = [&read, cursor, asked] { return read(cursor, 0, asked); };
        page = co_await job_.sources.pool->run(std::move(page_job));
      }
      if (cursor == 0 && page) {
        first_rows = page->rows.size();
      }
      for (;;) {
        if (!page) {
          report_failure(degraded_event, error_text(page.error()));
          co_return;
        }
        const bool open = co_await offer_rows(page->rows, total, encode);
        if (!open) {
          co_return;
        }
        more = page->rows.size() == asked && page->next_cursor &&
               static_cast<std::uint64_t>(*page->next_cursor) > cursor;
        if (more) {
          cursor = static_cast<std::uint64_t>(*page->next_cursor);
        }
        if (!upper || more || sent_ >= total) {
          break;
        }
        // The lower half held every row below the split: the upper half comes next.
        page = std::move(*upper);
        upper.reset();
        cursor = split;
        asked = upper_asked;
      }
    }
  }

private:
  // One framed line in frames_, from `start` to the next line's start.
  struct BatchLine {
    std::size_t start = 0;
    ShareLineOwner* owner = nullptr;
  };

  // Offers one page's rows in order until `total` lines are queued; false when the
  // requester has left.
  boost::asio::awaitable<bool> offer_rows(const std::vector<ShareSearchRow>& rows, std::uint64_t total,
                                          const RowEncoder& encode) {
    for (std::size_t next = 0; next < rows.size();) {
      if (sent_ + batch_.size() >= total) {
        // Enough lines, unless some are dropped on the way out.
        const bool open = co_await send_batch();
        if (!open) {
          co_return false;
        }
        if (sent_ >= total) {
          break;
        }
        continue;
      }
      const ShareSearchRow& row = rows[next++];
      ShareRowOwner found{known_single_owner(row.session), false};
      if (found.owner == nullptr) {
        found = co_await look_up_owner(row);
      }
      ShareLineOwner* owner = found.owner;
      if (owner == nullptr || !owner->admitted ||
          (job_.limits.per_owner_cap_enabled && *owner->lines >= job_.limits.per_owner_cap)) {
        continue;
      }
      std::optional<ShareRoot> root;
      if (hash_proofs_) {
        root = row.root;
        if (!root && found.several_sessions) {
          root = co_await holder_root(*owner, row.file_name);
        }
      }
      const std::size_t start = frames_.size();
      if (!encode(frames_, row, *owner)) {
        continue;
      }
      if (root) {
        // The proof travels with its line: both go, or neither.
        if (auto proof = append_hash_proof_frame(frames_, *root, job_.requester.max_payload); !proof) {
          frames_.resize(start);
          report_failure("KESTRUM_SHARE_SEARCH_ROW_SKIPPED", error_text(proof.error()));
          continue;
        }
      }
      batch_.push_back(BatchLine{start, owner});
      ++*owner->lines; // counted now for the cap; taken back if the line is dropped
      if (batch_.size() == kShareReplyBatchLines) {
        const bool open = co_await send_batch();
        if (!open) {
          co_return false;
        }
      }
    }
    co_return co_await send_batch();
  }

  // Queues the batch as one item: lines whose owner's session has ended are dropped
  // first (one check of the alive cell per run of lines of one owner), then the rest
  // wait for room. False when the reply queue is closed (the requester left).
  boost::asio::awaitable<bool> send_batch() {
    if (batch_.empty()) {
      co_return job_.replies->is_open();
    }
    std::size_t kept_end = 0;
    std::size_t kept = 0;
    const ShareLineOwner* checked = nullptr;
    bool live = false;
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      const BatchLine& line = batch_[i];
      const std::size_t end = i + 1 < batch_.size() ? batch_[i + 1].start : frames_.size();
      if (line.owner != checked) {
        checked = line.owner;
        live = line.owner->alive->load(std::memory_order_acquire);
      }
      if (!live) {
        --*line.owner->lines;
        continue;
      }
      if (line.start != kept_end) {
        std::memmove(frames_.data() + kept_end, frames_.data() + line.start, end - line.start);
      }
      kept_end += end - line.start;
      ++kept;
    }
    frames_.resize(kept_end);
    batch_.clear();
    if (kept == 0 || !job_.replies->is_open()) {
      frames_.clear();
      co_return job_.replies->is_open();
    }
    const bool queued = co_await queue_frames(*job_.replies, frames_);
    if (!queued) {
      co_return false;
    }
    sent_ += kept;
    co_return true;
  }

  ShareLineOwner* known_single_owner(const SessionHandle& row_session) {
    const auto found = owners_.find(row_session);
    return found == owners_.end() || !found->second.single_terminal ? nullptr : &found->second;
  }

  // The owner that stands for the row (none when its session is gone), its facts taken
  // on first sight.
  boost::asio::awaitable<ShareRowOwner> look_up_owner(const ShareSearchRow& row) {
    const auto holder = co_await lookup_share_holder(job_.sources, caches_, row.session, row.file_name);
    if (!holder) {
      co_return ShareRowOwner{};
    }
    const SessionHandle handle = holder->owner->profile.handle;
    const bool several = holder->several_sessions;
    auto known = owners_.find(handle);
    if (known == owners_.end()) {
      known = owners_.emplace(handle, owner_facts(*holder->owner)).first;
    }
    // An owner on one terminal is always that terminal (the row's): its later rows skip
    // the lookup.
    if (!several) {
      known->second.single_terminal = true;
    }
    co_return ShareRowOwner{&known->second, several};
  }

  // The root the catalogue records for the owner's file, none on a failure (logged).
  boost::asio::awaitable<std::optional<ShareRoot>> holder_root(const ShareLineOwner& owner,
                                                               std::string_view file_name) {
    auto root_job = [storage = job_.sources.storage, owner_key = std::string(owner.owner_key),
                     file_name = std::string(file_name)] { return storage.holder_root(owner_key, file_name); };
    const auto root = co_await job_.sources.pool->run(std::move(root_job));
    if (!root) {
      DiagnosticLine("KESTRUM_SEARCH_DEGRADED")
          .field("error_id", "share-holder-root")
          .field("error", error_text(root.error()))
          .emit();
      co_return std::nullopt;
    }
    co_return *root;
  }

  ShareLineOwner owner_facts(const UserProfileWithTerminals& owner) {
    const UserProfile& profile = owner.profile;
    ShareLineOwner facts{owner.alive.get(), false, std::string(), &per_owner_[profile.name], owner.username_key};
    facts.admitted = facts.owner_key != requester_key_ &&
                     share_firewall_pairing_allows(job_.requester, profile) &&
                     (!filter_ || filter_(profile));
    if (facts.admitted) {
      facts.text = share_result_owner_text(share_result_owner(profile), requester_);
    }
    return facts;
  }

  const ShareQueryJob& job_;
  ShareResultRequester requester_;
  OwnerFilter filter_;
  bool hash_proofs_ = false;
  std::string requester_key_;
  ShareHolderCaches caches_;
  // Node-based maps: the pointers handed out stay valid while entries are added.
  std::unordered_map<SessionHandle, ShareLineOwner, SessionHandleHash> owners_;
  std::unordered_map<std::string, std::uint64_t> per_owner_;
  std::string frames_;            // the batch's framed lines, back to back
  std::vector<BatchLine> batch_;
  std::uint64_t sent_ = 0;        // lines queued
};

// Queues a final frame while the requester's session is the one that asked.
boost::asio::awaitable<void> deliver_final_frame(const ShareQueryJob& job, protocol::SharedBytes frame) {
  if (!job.replies->is_open()) {
    co_return;
  }
  if (!job.requester.remote) {
    const SessionSummary summary = job.sources.registry->session_summary(job.requester.handle);
    if (!summary.found() || summary.handle != job.requester.handle) {
      co_return;
    }
  }
  const bool queued = co_await job.replies->push(std::move(frame));
  (void)queued; // a requester that left meanwhile simply misses its end frame
}

bool link_speed_allows(const std::vector<SearchClause>& clauses, std::uint8_t speed) {
  for (const SearchClause& clause : clauses) {
    if (clause.kind != SearchClauseKind::LineSpeed) {
      continue;
    }
    const bool passes = clause.comparison == SearchComparison::AtLeast  ? speed >= clause.value
                        : clause.comparison == SearchComparison::EqualTo ? speed == clause.value
                        : clause.comparison == SearchComparison::AtBest  ? speed <= clause.value
                                                                         : true;
    if (!passes) {
      return false;
    }
  }
  return true;
}

bool has_clause(const std::vector<SearchClause>& clauses, SearchClauseKind kind) {
  return std::ranges::any_of(clauses, [kind](const SearchClause& clause) { return clause.kind == kind; });
}

std::uint64_t search_total(const std::vector<SearchClause>& clauses, std::uint64_t search_results) {
  for (const SearchClause& clause : clauses) {
    if (clause.kind == SearchClauseKind::MaxResults) {
      return std::min<std::uint64_t>(clause.value, search_results);
    }
  }
  return search_results;
}

std::expected<protocol::SharedBytes, ShareResultError>
frame_browse_end_nick(std::string_view nick, const ShareQueryRequester& requester) {
  std::string bytes(nick);
  if (!requester.utf8) {
    auto encoded = encoding::encode_cp932(nick);
    if (!encoded) {
      return std::unexpected(ShareResultError(encoded.error()));
    }
    bytes = std::move(*encoded);
  }
  auto framed = protocol::encode_frame(wire(MessageType::BrowseEnd), bytes, requester.max_payload);
  if (!framed) {
    return std::unexpected(ShareResultError(framed.error()));
  }
  return std::move(*framed);
}

// How far a browse has come: the first `limit` rows of the target's sessions are offered.
struct BrowseProgress {
  std::uint64_t limit = 0;
  std::uint64_t read = 0;
  std::uint64_t sent = 0;
};

// Queues the browse lines built so far as one item while the target is still logged in.
// False when the browse ends here: the target has gone (its lines are dropped) or the
// requester has.
boost::asio::awaitable<bool> send_browse_batch(const ShareQueryJob& job, const std::atomic<bool>& target_alive,
                                               std::string& frames, std::uint64_t& lines,
                                               BrowseProgress& progress) {
  if (lines == 0) {
    co_return job.replies->is_open();
  }
  if (!target_alive.load(std::memory_order_acquire)) {
    frames.clear();
    lines = 0;
    co_return false;
  }
  const bool queued = co_await queue_frames(*job.replies, frames);
  if (!queued) {
    co_return false;
  }
  progress.sent += lines;
  lines = 0;
  co_return true;
}

// Offers the rows of one of the target's sessions, read page by page, as 212 lines in
// batches like a search's (`prefix`: the target's nick part, in the requester's
// encoding); false when the browse ends here (the limit reached, the target or the
// requester gone, or a failed read).
boost::asio::awaitable<bool> stream_browse_session(const ShareQueryJob& job, std::string_view prefix,
                                                   const std::atomic<bool>& target_alive, SessionHandle session,
                                                   BrowseProgress& progress) {
  std::int64_t cursor = 0;
  std::uint64_t page_rows = kShareQueryPageRows;
  std::string frames;
  std::uint64_t lines = 0;
  for (;;) {
    if (progress.read >= progress.limit || !job.replies->is_open()) {
      co_return false;
    }
    const auto want = static_cast<std::size_t>(std::min(progress.limit - progress.read, page_rows));
    page_rows = kShareQueryMaxPageRows;
    auto page_job = [storage = job.sources.storage, session, want, cursor] {
      return storage.browse_session(session, want, cursor);
    };
    const auto page = co_await job.sources.pool->run(std::move(page_job));
    if (!page) {
      report_failure("KESTRUM_SHARE_BROWSE_DEGRADED", error_text(page.error()));
      co_return false;
    }
    progress.read += page->size();
    for (const ShareBrowseRow& row : *page) {
      const auto written = append_browse_result_frame(
          frames, prefix, ShareResultFile{row.file_name, row.size, row.media}, job.requester.utf8,
          job.requester.max_payload);
      if (!written) {
        // A name the requester's CP932 cannot hold is no fault: the row is skipped silently.
        if (!std::holds_alternative<encoding::Cp932Error>(written.error())) {
          report_failure("KESTRUM_SHARE_BROWSE_ROW_SKIPPED", error_text(written.error()));
        }
        continue;
      }
      if (++lines == kShareReplyBatchLines) {
        const bool more = co_await send_browse_batch(job, target_alive, frames, lines, progress);
        if (!more) {
          co_return false;
        }
      }
    }
    const bool more = co_await send_browse_batch(job, target_alive, frames, lines, progress);
    if (!more) {
      co_return false;
    }
    if (page->size() < want) {
      co_return true; // this session has no more rows
    }
    cursor = page->back().created_sequence;
  }
}

} // namespace

bool share_firewall_pairing_allows(const ShareQueryRequester& requester,
                                   const UserProfile& owner) noexcept {
  if (requester.data_port != 0 || owner.data_port != 0) {
    return true;
  }
  const auto unknown = [](const std::optional<Ipv4Octets>& address) {
    return !address || protocol_ipv4_number(*address) == 0;
  };
  if (unknown(requester.advertised) || unknown(owner.ipv4_address)) {
    return true;
  }
  return requester.public_ipv4 && owner.public_ipv4 && *requester.public_ipv4 != owner.public_ipv4->first;
}

ShareResultOwner share_result_owner(const UserProfile& profile) {
  ShareResultOwner owner;
  owner.nick = profile.name;
  owner.ipv4 = number_of(profile.ipv4_address);
  owner.link_speed = profile.link_speed;
  owner.software = profile.client;
  const TransferCounters& counters = profile.transfer_counters;
  if (counters.observed) {
    // Uploads running plus the client's reported queue, less its free slots.
    owner.queue = ShareQueueCounters{counters.current_uploads, counters.status_third_or_zero,
                                     counters.status_fourth.value_or(0)};
  }
  return owner;
}

boost::asio::awaitable<void> run_share_search_worker(ShareQueryJob job, std::vector<SearchClause> clauses) {
  const std::uint64_t total = search_total(clauses, job.limits.search_results);
  const ShareResultRequester requester{job.requester.level, job.requester.utf8, job.requester.max_payload,
                                       has_clause(clauses, SearchClauseKind::ShowQueue),
                                       has_clause(clauses, SearchClauseKind::ShowSoftware)};
  const std::string requester_key = encoding::unicode_lowercase(job.requester.nick);
  ShareRowGate::OwnerFilter link_speed;
  if (has_clause(clauses, SearchClauseKind::LineSpeed)) {
    link_speed = [&clauses](const UserProfile& owner) { return link_speed_allows(clauses, owner.link_speed); };
  }
  ShareRowGate gate(job, requester, std::move(link_speed), job.requester.hash_proof);

  std::uint64_t watermark = 0;
  auto watermark_job = [storage = job.sources.storage] { return storage.share_watermark(); };
  const auto read_watermark = co_await job.sources.pool->run(std::move(watermark_job));
  if (read_watermark) {
    watermark = static_cast<std::uint64_t>(std::max<std::int64_t>(*read_watermark, 0));
  } else {
    report_failure("KESTRUM_SHARE_SEARCH_DEGRADED", error_text(read_watermark.error()));
  }

  ShareRowGate::PageReader read = [&job, &requester_key, &clauses, watermark](
                                       std::uint64_t cursor, std::uint64_t upper, std::uint64_t remaining) {
    return build_share_search_query(job.sources.storage, requester_key, clauses, cursor,
                                    upper == 0 ? watermark : upper, remaining);
  };
  ShareRowGate::RowEncoder encode = [&requester](std::string& frame, const ShareSearchRow& row,
                                                 const ShareLineOwner& owner) {
    // A name the requester's CP932 cannot hold is no fault: the row is skipped silently.
    return append_row_line(frame, wire(MessageType::SearchResult), "", protocol::kUnknownChecksum, row,
                           owner, requester, "KESTRUM_SHARE_SEARCH_ROW_SKIPPED", true);
  };
  co_await gate.stream(total, std::move(read), std::move(encode), "KESTRUM_SHARE_SEARCH_DEGRADED", watermark);

  if (job.on_completed) {
    job.on_completed(ShareQueryKind::Search, gate.sent());
  }
  protocol::SharedBytes end = protocol::encode_empty_frame(wire(MessageType::SearchEnd));
  co_await deliver_final_frame(job, std::move(end));
}

boost::asio::awaitable<void> run_share_browse_worker(ShareQueryJob job, std::string target_nick) {
  const std::optional<UserProfile> target =
      job.sources.registry->user_profile_by_username_without_shares(
          encoding::unicode_lowercase(target_nick));
  if (!target) {
    // The nick alone, as typed: there is no address to show.
    auto frame = frame_browse_end_nick(target_nick, job.requester);
    if (!frame) {
      report_failure("KESTRUM_SHARE_BROWSE_TERMINAL_DEGRADED", error_text(frame.error()));
      co_return;
    }
    co_await deliver_final_frame(job, std::move(*frame));
    co_return;
  }
  const bool unlimited = job.limits.browse_unlimited ||
                         outranks(job.requester.level, UserLevel::Admin);
  const std::uint64_t limit = unlimited ? kShareBrowseUnlimited : job.limits.browse_max;

  // The target's terminals and its alive cell: its lines go out while it is logged in.
  const std::optional<UserProfileWithTerminals> owner =
      job.sources.registry->user_profile_with_terminals(target->handle);
  const auto prefix = browse_result_prefix(target->name, job.requester.utf8);
  if (!prefix) {
    report_failure("KESTRUM_SHARE_BROWSE_ROW_SKIPPED", error_text(prefix.error()));
  }
  BrowseProgress progress{limit};
  if (owner && prefix) {
    for (const TerminalHandlePair& terminal : owner->terminals) {
      const bool more = co_await stream_browse_session(job, *prefix, *owner->alive, terminal.handle, progress);
      if (!more) {
        break;
      }
    }
  }
  const std::uint64_t sent = progress.sent;

  if (job.on_completed) {
    job.on_completed(ShareQueryKind::Browse, sent);
  }
  auto end = encode_browse_end(target->name, shown_share_address(job.requester.level, number_of(target->ipv4_address)),
                               job.requester.utf8, job.requester.max_payload);
  if (!end) {
    report_failure("KESTRUM_SHARE_BROWSE_TERMINAL_DEGRADED", error_text(end.error()));
    co_return;
  }
  co_await deliver_final_frame(job, std::move(*end));
}

boost::asio::awaitable<void> run_xkp_hash_find_worker(ShareQueryJob job, ShareRoot root) {
  const std::uint64_t total = job.limits.search_results;
  const std::string root_hex = share_root_hex(root);
  const std::string requester_key = encoding::unicode_lowercase(job.requester.nick);
  const ShareResultRequester requester{job.requester.level, job.requester.utf8, job.requester.max_payload};
  ShareRowGate gate(job, requester, {}, false);

  // Without a watermark the gate never splits a read, so `upper` stays 0.
  ShareRowGate::PageReader read = [&job, &requester_key, &root](std::uint64_t cursor, std::uint64_t /*upper*/,
                                                                std::uint64_t remaining) {
    return job.sources.storage.find_root_shares(requester_key, root, cursor, remaining);
  };
  ShareRowGate::RowEncoder encode = [&root_hex, &requester](std::string& frame,
                                                            const ShareSearchRow& row,
                                                            const ShareLineOwner& owner) {
    return append_row_line(frame, wire(MessageType::XkpHashLine), "result ", root_hex, row, owner,
                           requester, "KESTRUM_XKP_HASH_FIND_ROW_SKIPPED", false);
  };
  co_await gate.stream(total, std::move(read), std::move(encode), "KESTRUM_XKP_HASH_FIND_DEGRADED");

  auto end = protocol::encode_frame(wire(MessageType::XkpHashLine),
                                    fmt::format("end {} {}", root_hex, gate.sent()),
                                    job.requester.max_payload);
  if (!end) {
    report_failure("KESTRUM_XKP_HASH_FIND_TERMINAL_DEGRADED", protocol::error_text(end.error()));
    co_return;
  }
  co_await deliver_final_frame(job, std::move(*end));
}

} // namespace kestrum
