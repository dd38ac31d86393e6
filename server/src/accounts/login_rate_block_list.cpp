#include "accounts/login_rate_block_list.hpp"

#include <algorithm>
#include <cstddef>

namespace kestrum {
namespace {

constexpr auto kWindow = std::chrono::seconds(60);

// The address as the list keeps it: ::ffff:a.b.c.d becomes a.b.c.d.
IpAddress listed_form(const IpAddress& address) {
  if (!is_ipv4_mapped(address)) {
    return address;
  }
  IpAddress v4;
  v4.family = IpAddress::Family::V4;
  std::copy_n(address.octets.begin() + 12, 4, v4.octets.begin());
  return v4;
}

// Same family and the same address bytes: four for IPv4, sixteen for IPv6.
bool same_address(const IpAddress& a, const IpAddress& b) {
  if (a.family != b.family) {
    return false;
  }
  const std::size_t length = a.is_v4() ? 4 : 16;
  return std::equal(a.octets.begin(), a.octets.begin() + length, b.octets.begin());
}

} // namespace

LoginRateBlockList::LoginRateBlockList(Clock::time_point window_start)
    : window_start_(window_start) {}

void LoginRateBlockList::roll_window(Clock::time_point now) {
  const Clock::duration elapsed = now - window_start_;
  // "60 seconds or more" counts whole seconds; a clock reading before the start (never
  // seen on a monotonic clock) is no time at all.
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kWindow) {
    return;
  }
  entries_.clear();
  const Clock::duration into_window = elapsed % kWindow;
  // The new start lies before `now` by less than a minute, which is representable for
  // any clock reading but the first minute of the clock's range.
  if (now.time_since_epoch() < Clock::duration::min() + into_window) {
    window_start_ = now;
  } else {
    window_start_ = now - into_window;
  }
}

void LoginRateBlockList::insert(const IpAddress& address, Clock::time_point now) {
  const IpAddress listed = listed_form(address);
  const std::lock_guard lock(mutex_);
  roll_window(now);
  if (!std::any_of(entries_.begin(), entries_.end(),
                   [&](const IpAddress& entry) { return same_address(entry, listed); })) {
    entries_.push_back(listed);
  }
}

bool LoginRateBlockList::contains(const IpAddress& address, Clock::time_point now) {
  const IpAddress listed = listed_form(address);
  const std::lock_guard lock(mutex_);
  roll_window(now);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const IpAddress& entry) { return same_address(entry, listed); });
}

std::vector<IpAddress> LoginRateBlockList::recent_addresses(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  roll_window(now);
  return entries_;
}

bool is_login_rate_blocked(LoginRateBlockList& list, const IpAddress& address, bool enabled,
                           LoginRateBlockList::Clock::time_point now) {
  if (!enabled) {
    return false;
  }
  return list.contains(address, now);
}

} // namespace kestrum
