#include "links/initial_sync/registered_summary_frame.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace kestrum {

namespace {

RegisteredAccountSummary account_summary(RegisteredNotice& notice) {
  const LinkSyncAccount& account = notice.account;
  RegisteredAccountSummary summary;
  summary.name = account.username;
  summary.credential = std::move(notice.credential);
  summary.level = account.level;
  // Never negative (validate_link_sync_account).
  const LinkSyncCounters& counters = account.counters;
  summary.number_a = counters.downloads;
  summary.number_b = counters.uploads;
  summary.number_c = counters.last_ipv4; // its low 32 bits, written signed
  summary.number_d = counters.last_seen;
  summary.state = counters.state_bits;
  return summary;
}

std::optional<RegisteredActivity>
account_activity(const std::optional<StoredPointBalance>& points) {
  if (!points) {
    return std::nullopt;
  }
  constexpr std::int64_t kLeast = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();
  return RegisteredActivity{static_cast<std::int32_t>(std::clamp(points->balance, kLeast, kMost)),
                            points->updated_ms};
}

} // namespace

std::optional<LinkFrame> registered_summary_frame(RegisteredNotice& notice,
                                                  const Summary8020Email& email) {
  const RegisteredAccountSummary summary = account_summary(notice);
  const LinkSyncAccount& account = notice.account;
  const RegisteredAccountVersion version{static_cast<std::int64_t>(account.changed_at),
                                         static_cast<std::int64_t>(account.claimed_at),
                                         static_cast<std::int64_t>(account.created),
                                         static_cast<std::int64_t>(account.registered_at)};
  return build_link_message_8020_extended(summary, account_activity(notice.points), email,
                                          version);
}

} // namespace kestrum
