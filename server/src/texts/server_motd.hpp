#pragma once

// Message-of-the-day placeholders. The message of the day (the runtime setting `motd`)
// is a template that every user receives after login, one protocol line per text line;
// a placeholder is a name between two "$" and is replaced by a value of the receiving
// user or of the server at that moment. The login builds a MotdContext, cuts the text
// into lines and expands each with `expand_motd_line`; this file fixes only the
// expansion of one line.
//
// Names (34, matched exactly and case-sensitively) and their values. Text forms:
// decimal (plain digits), grouped (digits with "." between groups of three from the
// right: 1.234.567), GiB (integer part of bytes / 2^30), ratio a / b (integer part,
// 0 when b is 0). The nine counters from `users_local` to `servers` count as 0 while
// `stats_present` is false; `connections`, `transfers`, `searches` and `memory` do not.
//
//   user server level client console   the texts as given
//   levelnum                           level_number, decimal
//   speed                              1 "14.4", 2 "28.8", 3 "33.6", 4 "56K",
//                                      5 "ISDN-64K", 6 "ISDN-128K", 7 "Cable", 8 "DSL",
//                                      9 "T1", 10 "T3"; 0 and above 10 "Unknown"
//   minshare maxshare                  the first and third share limit texts
//   minsharesize                       the second share limit text and " MB"
//   maxusers maxusers_total servers users users_local files files_local
//   connections memory                 decimal
//   files_ex files_local_ex memory_ex transfers searches   grouped
//   gb gb_local                        bytes / bytes_local in GiB, decimal
//   gb_ex gb_local_ex                  the same, grouped
//   avgfiles avgfiles_local            ratio files / users (local: the local ones), grouped
//   avggig avggig_local                ratio GiB / users (local: the local ones), grouped
//   version                            server_version_string() (protocol_text.hpp)
//   build                              the part of the version after its last "." (20)
//
// Scanning: at each "$", the text up to the next "$" is a candidate name; a known name
// is replaced by its value and scanning goes on after the closing "$". Otherwise (no
// closing "$", or an unknown name) the first "$" is copied and scanning goes on right
// after it, so the closing "$" may open the next candidate. Two "$" in a row, a lone
// "$" and a "$" before a number stay as written; values are inserted once and never
// scanned again.
//
// Pure and thread-safe; never fails.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// The server statistics of the placeholders.
struct MotdServerStatistics {
  std::uint64_t users_local = 0;
  std::uint64_t files_local = 0;
  std::uint64_t bytes_local = 0;
  std::uint64_t users = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t max_users = 0;
  std::uint64_t max_users_total = 0;
  std::uint64_t servers = 0;
};

// The values a line is expanded with, filled by the login for one user.
struct MotdContext {
  // None when the statistics were unavailable: their placeholders then read 0.
  std::optional<MotdServerStatistics> statistics;

  std::uint8_t level_number = 0;
  std::string user;
  std::string server;
  std::string level;  // the display name of the user's level
  std::string client; // the user's client software text
  // Minimum share, minimum share size, maximum share, as display texts.
  std::array<std::string, 3> share_limits;
  std::string console; // the console user's name

  // Used even without statistics.
  std::uint64_t connections = 0;
  std::uint64_t transfers = 0;
  std::uint64_t searches = 0;
  std::uint64_t memory = 0;

  std::uint8_t speed = 0; // the user's link speed code
};

// `line` (without its line break) with every placeholder replaced.
[[nodiscard]] std::string expand_motd_line(const MotdContext& context, std::string_view line);

// The display name of a link speed code: "14.4" ... "T3", "Unknown" for 0 and above 10.
[[nodiscard]] std::string_view motd_speed_name(std::uint8_t speed) noexcept;

// Decimal digits grouped by "." in threes from the right: 1234567 gives "1.234.567".
[[nodiscard]] std::string grouped_decimal(std::uint64_t value);

} // namespace kestrum
