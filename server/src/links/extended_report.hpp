#pragma once

// The extended report: a plain-text table of the whole network, one row per server,
// sent once to whoever connects to the report port.
//
// Text layout (lines end with CR LF; the finished text is sent in CP932):
//
//   report = header CRLF *( row-line CRLF )
//   header = kept-lines SP users-total SP count-total SP files-total SP gib-total
//   row    = name SP port SP users SP count SP files SP gib SP console-name
//
// Numbers are decimal; gib is bytes / 2^30 rounded down (for the header, of the summed
// bytes). Totals are summed over every row, hidden and dropped ones included, and stop
// at 2^64 - 1 rather than wrapping. Row lines are sorted as byte strings, ascending.
//
// Diagnostic lines: "KESTRUM_EXTENDED_REPORT_DEGRADED row-not-cp932" for each row left
// out because CP932 cannot hold it, "KESTRUM_EXTENDED_REPORT_DEGRADED encode" when the
// finished report cannot be encoded. Pure otherwise, and thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// One server of the report: the local server or a linked one.
struct ExtendedReportRow {
  std::string name;         // the server's name (or display name)
  std::string console_name; // the last column: the server's console user name
  std::uint64_t users = 0;  // first count
  std::uint64_t count = 0;  // slot count: rows under 10 may be hidden
  std::uint64_t files = 0;  // third count
  std::uint64_t bytes = 0;  // shared bytes
  std::uint16_t port = 0;
  std::uint8_t linked_state = 0; // nonzero marks a hub, which may be hidden; 0 locally
};

// The smallest slot count a row needs to be shown under the hide setting.
inline constexpr std::uint64_t kReportMinimumSlots = 10;

// `first` (with its hub mark cleared: the local server is never a hub) followed by
// copies of `rows` in their order.
[[nodiscard]] std::vector<ExtendedReportRow> prepend_extended_report_row(ExtendedReportRow first,
                                                                         std::span<const ExtendedReportRow> rows);

// The row's line, without a line end. None when `hide_small_or_hub` is set and the row
// has fewer than 10 slots or is a hub, and none (after the row-not-cp932 line) when the
// line cannot be written in CP932.
[[nodiscard]] std::optional<std::string> format_report_row(const ExtendedReportRow& row,
                                                           bool hide_small_or_hub);

// The whole report as UTF-8 text: the header and the kept row lines, each ended by
// CR LF. `rows` holds the local server's row first, then one per linked server.
[[nodiscard]] std::string build_extended_report(std::span<const ExtendedReportRow> rows,
                                                bool hide_small_or_hub);

// The report's bytes to send: `report` in CP932, or none (after the encode line) when
// it cannot be encoded, in which case nothing is sent.
[[nodiscard]] std::optional<std::string> encode_extended_report(std::string_view report);

} // namespace kestrum
