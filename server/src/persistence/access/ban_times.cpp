#include "persistence/access/ban_times.hpp"

#include <fmt/format.h>

#include "core/unix_time.hpp"

namespace kestrum {
namespace {

bool in_text_range(std::int64_t unix_seconds) noexcept {
  return unix_seconds >= kMinUtcTimestamp && unix_seconds <= kMaxUtcTimestamp;
}

} // namespace

std::expected<std::string, AccountStoreError> format_utc_timestamp(std::int64_t unix_seconds) {
  if (!in_text_range(unix_seconds)) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidAccountInput));
  }
  const CalendarTime time = calendar_time(unix_seconds);
  // The sign counts within the four places of the year: year -1 is "-001".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", time.date.year, time.date.month,
                     time.date.day, time.hour, time.minute, time.second);
}

bool ban_record_times_valid(const LinkBanRow& row) noexcept {
  return row.banned_at >= 0 && row.expires_at >= 0 && row.last_attempt >= 0 && row.tries >= 0 &&
         in_text_range(row.banned_at) && (row.expires_at == 0 || in_text_range(row.expires_at));
}

} // namespace kestrum
