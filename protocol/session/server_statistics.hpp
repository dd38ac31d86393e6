#pragma once

// Server statistics replies: the classic line (214), the usage statistics line (10115)
// and the client version statistics (10118 lines ended by an empty 10118).
//
// Byte grammar (fields joined by single spaces):
//
//   214   = users SP files SP gigabytes       ; signed decimal; gigabytes = total bytes
//                                             ; / 2^30, truncated toward zero
//   10115 = 15 UsageStats values SP "0"       ; integers in decimal (a minus sign for
//                                             ; negative signed ones), the three reals
//                                             ; with exactly two decimals
//   10118 = client SP count                   ; client written by quote_field
//         / empty                             ; the end of the list

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "protocol/frames/frame.hpp"

namespace kestrum::protocol {

// The figures of the usage statistics line, in wire order.
struct UsageStats {
  std::uint64_t local_users = 0;
  std::uint64_t linked_servers = 0;
  std::int32_t total_users = 0;
  std::int32_t total_files = 0;
  std::int64_t total_gigabytes = 0;
  std::uint64_t channels = 0;
  std::uint64_t start_time = 0;     // Unix seconds
  std::uint64_t uptime_seconds = 0;
  std::uint64_t reserved = 0;       // written as given; the runtime sends 0
  std::uint64_t registered_present_users = 0;
  double received_kib_per_second = 0;
  double transmitted_kib_per_second = 0;
  double searches_per_second = 0;
  std::uint64_t received_bytes_total = 0;
  std::uint64_t transmitted_bytes_total = 0;
};

// The encoded 214 frame for the given totals.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_server_stats(std::int32_t users, std::int32_t files, std::int64_t total_bytes,
                    std::size_t max_payload);

// The 10115 line as text (plain ASCII), for callers that also reuse it in a notice.
[[nodiscard]] std::string format_usage_stats(const UsageStats& stats);
// A 10115 frame carrying `text` (normally format_usage_stats' result).
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_usage_stats(std::string_view text, std::size_t max_payload);

// One 10118 line: `client` (already in the session's encoding) and its count.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_client_version_line(std::string_view client, std::uint64_t count, std::size_t max_payload);
// The empty 10118 frame that ends the list (cannot fail).
[[nodiscard]] SharedBytes encode_client_version_end();

} // namespace kestrum::protocol
