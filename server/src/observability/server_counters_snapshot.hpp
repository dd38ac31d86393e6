#pragma once

// One reading of the server's live counters, as the realtime metrics view writes it
// under "counters": 23 unsigned 64-bit figures, compact, keys in this order, the two
// optional ones written as null when the server has no value (never left out).
//
//   onlineUsers, userCapacity?, committedFiles, committedBytes?, connectedLinks,
//   receivedBytesSinceStart, transmittedBytesSinceStart, onlineUsersPeak,
//   committedFilesPeak, receivedBytesLastMinute, transmittedBytesLastMinute,
//   loginsLastMinute, searchesLastMinute, browsesLastMinute, transfersLastMinute,
//   loginsLastDay, searchesLastDay, browsesLastDay, transfersLastDay, loginsSinceStart,
//   searchesSinceStart, transfersSinceStart, uptimeSeconds
//
// There is no browses-since-start figure. The sums behind the figures saturate at the
// largest u64 where they are taken.

#include <cstdint>
#include <optional>

#include "json/json_document.hpp"

namespace kestrum {

struct ServerCountersSnapshot {
  std::uint64_t online_users = 0;
  std::optional<std::uint64_t> user_capacity;
  std::uint64_t committed_files = 0;
  std::optional<std::uint64_t> committed_bytes;
  std::uint64_t connected_links = 0;
  std::uint64_t received_bytes_since_start = 0;
  std::uint64_t transmitted_bytes_since_start = 0;
  std::uint64_t online_users_peak = 0;
  std::uint64_t committed_files_peak = 0;
  std::uint64_t received_bytes_last_minute = 0;
  std::uint64_t transmitted_bytes_last_minute = 0;
  std::uint64_t logins_last_minute = 0;
  std::uint64_t searches_last_minute = 0;
  std::uint64_t browses_last_minute = 0;
  std::uint64_t transfers_last_minute = 0;
  std::uint64_t logins_last_day = 0;
  std::uint64_t searches_last_day = 0;
  std::uint64_t browses_last_day = 0;
  std::uint64_t transfers_last_day = 0;
  std::uint64_t logins_since_start = 0;
  std::uint64_t searches_since_start = 0;
  std::uint64_t transfers_since_start = 0;
  std::uint64_t uptime_seconds = 0;

  friend bool operator==(const ServerCountersSnapshot&, const ServerCountersSnapshot&) = default;
  static const JsonDocumentType<ServerCountersSnapshot>& json_type();
};

} // namespace kestrum
