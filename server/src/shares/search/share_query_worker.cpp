#include "shares/search/share_query_worker.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "core/diagnostic_line.hpp"
#include "delivery/transfer_sender_view.hpp"
#include "encoding/cp932.hpp"
#include "encoding/unicode_case.hpp"
#include "shares/search/share_search_query.hpp"

namespace kestrum {
namespace {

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

constexpr std::uint64_t next_share_page_rows(std::uint64_t rows) noexcept {
  return std::min(rows * 2, kShareQueryMaxPageRows);
}

void report_failure(std::string_view event, std::string_view text) {
  DiagnosticLine(event).field("error", text).emit();
}

// A row's owner, the counts per owner and the live-session test shared by the search and
// the hash find.
class ShareRowGate {
public:
  explicit ShareRowGate(const ShareQueryJob& job)
      : job_(job), requester_key_(encoding::unicode_lowercase(job.requester.nick)) {}

  // The owner that may be offered this row, or none (gone, the requester, firewalled
  // on both sides, or at the per-owner cap). The holder stays valid until the next call.
  boost::asio::awaitable<const ShareHolder*> admit(const ShareSearchRow& row) {
    const ShareHolder* holder = nullptr;
    if (const auto alone = alone_.find(row.session); alone != alone_.end()) {
      holder = &alone->second;
    } else {
      auto found = co_await lookup_share_holder(job_.sources, caches_, row.session, row.file_name);
      if (!found) {
        co_return nullptr;
      }
      // An owner on one terminal is always that terminal: later rows skip the lookup.
      if (!found->several_sessions) {
        holder = &alone_.emplace(row.session, std::move(*found)).first->second;
      } else {
        several_ = std::move(found);
        holder = &*several_;
      }
    }
    if (holder->owner_key == requester_key_ ||
        !share_firewall_pairing_allows(job_.requester, holder->profile)) {
      co_return nullptr;
    }
    if (job_.limits.per_owner_cap_enabled &&
        per_owner_[holder->profile.name] >= job_.limits.per_owner_cap) {
      co_return nullptr;
    }
    co_return holder;
  }

  // Queues `frame` while `owner` is live; false when the reply queue is closed (the
  // requester left). A frame for a session gone meanwhile is dropped uncounted.
  boost::asio::awaitable<bool> send(const SessionHandle& owner, const std::string& owner_name,
                                    protocol::SharedBytes frame) {
    if (!job_.replies->is_open()) {
      co_return false;
    }
    if (!job_.sources.registry->has_user_profile(owner)) {
      co_return true;
    }
    const bool queued = co_await job_.replies->push(std::move(frame));
    if (!queued) {
      co_return false;
    }
    ++sent_;
    ++per_owner_[owner_name];
    co_return true;
  }

  [[nodiscard]] std::uint64_t sent() const noexcept { return sent_; }

  // One page of rows after `cursor`, at most `remaining`; run on the blocking pool.
  using PageReader =
      std::function<std::expected<ShareSearchPage, ShareError>(std::uint64_t cursor, std::uint64_t remaining)>;
  // The row's line for its admitted owner; none skips the row.
  using RowEncoder =
      std::function<std::optional<protocol::SharedBytes>(const ShareSearchRow&, const ShareHolder&)>;

  // Reads pages and sends their admitted rows until `total` lines are queued, the
  // requester leaves, a page fails (`degraded_event`) or a page comes back short, without
  // a next cursor or without progress. A page asks for what is still owed, at most the
  // page size, which starts small and grows (share_query_worker.hpp).
  boost::asio::awaitable<void> stream(std::uint64_t total, PageReader read, RowEncoder encode,
                                      std::string_view degraded_event) {
    std::uint64_t cursor = 0;
    std::uint64_t page_rows = kShareQueryPageRows;
    bool more = true;
    while (more && job_.replies->is_open() && sent_ < total) {
      const std::uint64_t remaining = std::min(total - sent_, page_rows);
      page_rows = next_share_page_rows(page_rows);
      auto page_job = [&read, cursor, remaining] { return read(cursor, remaining); };
      const auto page = co_await job_.sources.pool->run(std::move(page_job));
      if (!page) {
        report_failure(degraded_event, error_text(page.error()));
        co_return;
      }
      for (const ShareSearchRow& row : page->rows) {
        if (sent_ >= total || !job_.replies->is_open()) {
          co_return;
        }
        const ShareHolder* holder = co_await admit(row);
        if (holder == nullptr) {
          continue;
        }
        auto frame = encode(row, *holder);
        if (!frame) {
          continue;
        }
        const bool open = co_await send(holder->profile.handle, holder->profile.name, std::move(*frame));
        if (!open) {
          co_return;
        }
      }
      more = page->rows.size() == remaining && page->next_cursor &&
             static_cast<std::uint64_t>(*page->next_cursor) > cursor;
      if (more) {
        cursor = static_cast<std::uint64_t>(*page->next_cursor);
      }
    }
  }

private:
  const ShareQueryJob& job_;
  std::string requester_key_;
  ShareHolderCaches caches_;
  std::unordered_map<SessionHandle, ShareHolder, SessionHandleHash> alone_;
  std::optional<ShareHolder> several_;
  std::unordered_map<std::string, std::uint64_t> per_owner_;
  std::uint64_t sent_ = 0;
};

// Queues a final frame while the requester's session is the one that asked.
boost::asio::awaitable<void> deliver_final_frame(const ShareQueryJob& job, protocol::SharedBytes frame) {
  if (!job.replies->is_open()) {
    co_return;
  }
  const SessionSummary summary = job.sources.registry->session_summary(job.requester.handle);
  if (!summary.found() || summary.handle != job.requester.handle) {
    co_return;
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
  auto framed = protocol::encode_frame(kBrowseEndMessage, bytes, requester.max_payload);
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

// Offers the rows of one of the target's sessions, read page by page; false when the
// browse ends here (the limit reached, the requester gone or a failed read).
boost::asio::awaitable<bool> stream_browse_session(const ShareQueryJob& job, const UserProfile& target,
                                                   SessionHandle session, BrowseProgress& progress) {
  std::int64_t cursor = 0;
  std::uint64_t page_rows = kShareQueryPageRows;
  for (;;) {
    if (progress.read >= progress.limit || !job.replies->is_open()) {
      co_return false;
    }
    const auto want = static_cast<std::size_t>(std::min(progress.limit - progress.read, page_rows));
    page_rows = next_share_page_rows(page_rows);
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
      if (!job.replies->is_open()) {
        co_return false;
      }
      if (!job.requester.utf8 && !encoding::encode_cp932(row.file_name)) {
        continue;
      }
      auto frame = encode_browse_result(target.name, ShareResultFile{row.file_name, row.size, row.media},
                                        job.requester.utf8, job.requester.max_payload);
      if (!frame) {
        report_failure("KESTRUM_SHARE_BROWSE_ROW_SKIPPED", error_text(frame.error()));
        continue;
      }
      if (!job.sources.registry->has_user_profile(target.handle)) {
        continue;
      }
      const bool queued = co_await job.replies->push(std::move(*frame));
      if (!queued) {
        co_return false;
      }
      ++progress.sent;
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
  ShareRowGate gate(job);

  std::uint64_t watermark = 0;
  auto watermark_job = [storage = job.sources.storage] { return storage.share_watermark(); };
  const auto read_watermark = co_await job.sources.pool->run(std::move(watermark_job));
  if (read_watermark) {
    watermark = static_cast<std::uint64_t>(std::max<std::int64_t>(*read_watermark, 0));
  } else {
    report_failure("KESTRUM_SHARE_SEARCH_DEGRADED", error_text(read_watermark.error()));
  }

  ShareRowGate::PageReader read = [&job, &requester_key, &clauses, watermark](std::uint64_t cursor,
                                                                              std::uint64_t remaining) {
    return build_share_search_query(job.sources.storage, requester_key, clauses, cursor, watermark,
                                    remaining);
  };
  ShareRowGate::RowEncoder encode = [&job, &clauses, &requester](const ShareSearchRow& row,
                                                                const ShareHolder& holder)
      -> std::optional<protocol::SharedBytes> {
    if (!link_speed_allows(clauses, holder.profile.link_speed) ||
        (!job.requester.utf8 && !encoding::encode_cp932(row.file_name))) {
      return std::nullopt;
    }
    auto frame = encode_share_result(kSearchResultMessage, "", kZeroShareChecksum, result_file(row),
                                     share_result_owner(holder.profile), requester);
    if (!frame) {
      report_failure("KESTRUM_SHARE_SEARCH_ROW_SKIPPED", error_text(frame.error()));
      return std::nullopt;
    }
    return std::move(*frame);
  };
  co_await gate.stream(total, std::move(read), std::move(encode), "KESTRUM_SHARE_SEARCH_DEGRADED");

  if (job.on_completed) {
    job.on_completed(ShareQueryKind::Search, gate.sent());
  }
  protocol::SharedBytes end = protocol::encode_empty_frame(kSearchEndMessage);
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
                         user_level_number(job.requester.level) > user_level_number(UserLevel::Admin);
  const std::uint64_t limit = unlimited ? kShareBrowseUnlimited : job.limits.browse_max;

  std::vector<TerminalHandlePair> terminals =
      job.sources.registry->terminal_handles_by_username(encoding::unicode_lowercase(target->name));
  BrowseProgress progress{limit};
  for (const TerminalHandlePair& terminal : terminals) {
    const bool more = co_await stream_browse_session(job, *target, terminal.handle, progress);
    if (!more) {
      break;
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
  ShareRowGate gate(job);

  ShareRowGate::PageReader read = [&job, &requester_key, &root](std::uint64_t cursor,
                                                                std::uint64_t remaining) {
    return job.sources.storage.find_root_shares(requester_key, root, cursor, remaining);
  };
  ShareRowGate::RowEncoder encode = [&root_hex, &requester](const ShareSearchRow& row,
                                                           const ShareHolder& holder)
      -> std::optional<protocol::SharedBytes> {
    auto frame = encode_share_result(kRootFindResultMessage, "result ", root_hex, result_file(row),
                                     share_result_owner(holder.profile), requester);
    if (!frame) {
      report_failure("KESTRUM_XKP_HASH_FIND_ROW_SKIPPED", error_text(frame.error()));
      return std::nullopt;
    }
    return std::move(*frame);
  };
  co_await gate.stream(total, std::move(read), std::move(encode), "KESTRUM_XKP_HASH_FIND_DEGRADED");

  auto end = protocol::encode_frame(kRootFindResultMessage, fmt::format("end {} {}", root_hex, gate.sent()),
                                    job.requester.max_payload);
  if (!end) {
    report_failure("KESTRUM_XKP_HASH_FIND_TERMINAL_DEGRADED", protocol::error_text(end.error()));
    co_return;
  }
  co_await deliver_final_frame(job, std::move(*end));
}

} // namespace kestrum
