#include "protocol/session/server_statistics.hpp"


#include <fmt/format.h>

#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

namespace {

constexpr std::int64_t kBytesPerGigabyte = std::int64_t{1} << 30;

} // namespace

std::expected<SharedBytes, FrameCodecError> encode_server_stats(std::int32_t users,
                                                                std::int32_t files,
                                                                std::int64_t total_bytes,
                                                                std::size_t max_payload) {
  const std::string payload =
      fmt::format("{} {} {}", users, files, total_bytes / kBytesPerGigabyte);
  return encode_frame(wire(MessageType::ServerStats), payload, max_payload);
}

std::string format_usage_stats(const UsageStats& s) {
  return fmt::format("{} {} {} {} {} {} {} {} {} {} {:.2f} {:.2f} {:.2f} {} {} 0", s.local_users,
                     s.linked_servers, s.total_users, s.total_files, s.total_gigabytes, s.channels,
                     s.start_time, s.uptime_seconds, s.reserved, s.registered_present_users,
                     s.received_kib_per_second, s.transmitted_kib_per_second,
                     s.searches_per_second, s.received_bytes_total, s.transmitted_bytes_total);
}

std::expected<SharedBytes, FrameCodecError> encode_usage_stats(std::string_view text,
                                                               std::size_t max_payload) {
  return encode_frame(wire(MessageType::UsageStats), text, max_payload);
}

std::expected<SharedBytes, FrameCodecError>
encode_client_version_line(std::string_view client, std::uint64_t count, std::size_t max_payload) {
  std::string payload = quote_field(client);
  push_decimal_field(payload, count);
  return encode_frame(wire(MessageType::ClientVersionStats), payload, max_payload);
}

SharedBytes encode_client_version_end() {
  return encode_empty_frame(wire(MessageType::ClientVersionStats));
}

} // namespace kestrum::protocol
