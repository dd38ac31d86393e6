#pragma once

// The rows of one extended report (links/extended_report.hpp renders them), gathered
// afresh for every connection to the report port from an ExtendedReportSource.
//
// gather_extended_report_rows, in this order:
//   1. the local figures, each read in one short step: the report count (the live
//      session limit, clamped to 2^63 - 1), the console user name, the name and the port;
//   2. the distinct user names online in the session registry (0 without a registry);
//   3. the local share totals (count_local_share_totals);
//   4. the local row, then, when the linked-report slot holds a live source, one row per
//      linked server in the source's order: its display name (its name when that is
//      empty), the console name the source gives for its name (empty when none), the
//      figures of its link in the per-link table (zeros and state 0 without an entry)
//      and its port.
// No lock is held across an await; dropping the operation releases what it holds.
//
// count_local_share_totals: the visible files and bytes of the whole share catalogue,
// read as one job on the blocking-work pool. Without a catalogue: zeros, no line. A
// failed read, a job that throws, or a catalogue without a pool: zeros and
// "KESTRUM_EXTENDED_REPORT_DEGRADED local-share-totals".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "links/extended_report.hpp"
#include "links/linked_report_source.hpp"
#include "settings/live_settings_cells.hpp"
#include "shares/catalogue/share_query_rows.hpp"

namespace kestrum {

class BlockingPool;
class NetworkUserDirectory;
class SessionRegistry;
struct ShareCatalogue;

// What a report reads. Every member may be absent; an absent one reads as zero or empty.
struct ExtendedReportSource {
  std::string name;        // the report's host text
  std::uint16_t port = 0;  // the port the report names
  std::shared_ptr<const std::atomic<std::uint64_t>> count; // the live session limit
  std::optional<LockedCell<std::string>> console_name;
  std::shared_ptr<const SessionRegistry> registry;
  std::shared_ptr<ShareCatalogue> catalogue;
  BlockingPool* pool = nullptr; // outlives the source
  std::shared_ptr<const LinkedReportSlot> linked;
  // The per-link figures as they stand for this report (extended_report_figures); null
  // or empty: every linked row has zeros.
  std::function<std::shared_ptr<const ExtendedReportTable>()> link_figures;
};

// The per-link table of one report, from what every linked server last published in the
// network user directory: keyed by the server's id, its users, its user limit as the slot
// count, its files, its shared bytes and its hub flag (negative figures count 0).
[[nodiscard]] std::shared_ptr<const ExtendedReportTable>
extended_report_figures(const NetworkUserDirectory& directory);

// The same totals, or none without a catalogue or a pool and when the read fails; writes
// nothing (the live status view samples often and shows the totals as absent).
[[nodiscard]] boost::asio::awaitable<std::optional<ShareVisibleTotals>>
read_local_share_totals(std::shared_ptr<ShareCatalogue> catalogue, BlockingPool* pool);

// The totals as the periodic tasks and the report take them: zeros when the server keeps
// no catalogue, none when a kept catalogue cannot be read (a task then skips its round).
[[nodiscard]] boost::asio::awaitable<std::optional<ShareVisibleTotals>>
read_kept_share_totals(std::shared_ptr<ShareCatalogue> catalogue, BlockingPool* pool);

// read_kept_share_totals for the report: a failed read counts as zeros, with the line
// "KESTRUM_EXTENDED_REPORT_DEGRADED local-share-totals".
[[nodiscard]] boost::asio::awaitable<ShareVisibleTotals>
count_local_share_totals(std::shared_ptr<ShareCatalogue> catalogue, BlockingPool* pool);

[[nodiscard]] boost::asio::awaitable<std::vector<ExtendedReportRow>>
gather_extended_report_rows(const ExtendedReportSource& source);

} // namespace kestrum
