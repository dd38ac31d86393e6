/*
 * Turns per-server figures into a text table with a summary line on top. build_extended_report
 * passes each row to format_report_row, and a row it declines leaves the table and the line count
 * but still adds to the sums. The text stays UTF-8 until encode_extended_report converts the
 * finished whole. No state is kept between calls.
 */
#include "links/extended_report.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/diagnostic_line.hpp"
#include "core/saturating_count.hpp"
#include "encoding/cp932.hpp"

namespace kestrum {

namespace {

constexpr unsigned kGibShift = 30;

} // namespace

std::optional<std::string> format_report_row(const ExtendedReportRow& row, bool hide_small_or_hub) {
  // Hiding is decided before the encoding check, so a hidden row never emits a diagnostic. A count
  // of 9 is hidden and 10 is kept, unless the hub mark is set.
  if (hide_small_or_hub && (row.count < kReportMinimumSlots || row.linked_state != 0)) {
    return std::nullopt;
  }
  std::string line = fmt::format("{} {} {} {} {} {} {}", row.name, row.port, row.users, row.count,
                                 row.files, row.bytes >> kGibShift, row.console_name);
  // Only a test: the encoded bytes are dropped and the UTF-8 line is returned, because sorting and
  // joining work on UTF-8. Checking per row lets one unencodable name cost its own line instead of
  // the whole report.
  if (!encoding::encode_cp932(line)) {
    DiagnosticLine("KESTRUM_EXTENDED_REPORT_DEGRADED row-not-cp932").emit();
    return std::nullopt;
  }
  return line;
}

std::string build_extended_report(std::span<const ExtendedReportRow> rows, bool hide_small_or_hub) {
  std::uint64_t users = 0;
  std::uint64_t count = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const ExtendedReportRow& row : rows) {
    // Linked servers report their own figures; a sum that would wrap would show a huge
    // network as a tiny one, so it stops at the largest value instead.
    users = saturating_add(users, row.users);
    count = saturating_add(count, row.count);
    files = saturating_add(files, row.files);
    bytes = saturating_add(bytes, row.bytes);
    if (auto line = format_report_row(row, hide_small_or_hub)) {
      lines.push_back(std::move(*line));
    }
  }
  // std::string orders by unsigned byte value, which is the order asked for.
  std::sort(lines.begin(), lines.end());

  // Bytes are summed before the shift, so the header can exceed the column's sum: two rows of half
  // a GiB each print 0, while the header prints 1.
  std::string report = fmt::format("{} {} {} {} {}\r\n", lines.size(), users, count, files,
                                   bytes >> kGibShift);
  for (const std::string& line : lines) {
    report += line;
    report += "\r\n";
  }
  return report;
}

std::optional<std::string> encode_extended_report(std::string_view report) {
  auto encoded = encoding::encode_cp932(report);
  if (!encoded) {
    DiagnosticLine("KESTRUM_EXTENDED_REPORT_DEGRADED encode").emit();
    return std::nullopt;
  }
  return std::move(*encoded);
}

std::vector<ExtendedReportRow> prepend_extended_report_row(ExtendedReportRow first,
                                                           std::span<const ExtendedReportRow> rows) {
  std::vector<ExtendedReportRow> all;
  all.reserve(rows.size() + 1);
  // This lifts only the hub test; with hiding on, the first row is still left out when it has
  // fewer than 10 slots.
  first.linked_state = 0;
  all.push_back(std::move(first));
  all.insert(all.end(), rows.begin(), rows.end());
  return all;
}

} // namespace kestrum
